# Thin wrapper for newcomers: make deps, make, make test, make test-sanitize, make demo,
# make demo-resident, make bench, make install, make package.
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DESTDIR ?=
# g++ brings the address and undefined-behaviour runtimes that test-sanitize links (libgcc-N-dev);
# groff-base renders the manual pages in their test; dpkg-dev gives make package the shared
# libraries the programs need (dpkg-shlibdeps); lintian checks the package in its test; ser2net is
# the serial device server that the tests of a door line on the network start on the loopback;
# vim, htop and less are the programs the pop-up's tests open it over.
DEB_PACKAGES = g++ cmake make pkg-config libgtest-dev libgmock-dev libvterm-dev tmux groff-base dpkg-dev lintian ser2net vim htop less
FUZZ_PACKAGES = clang
# The side-by-side benchmarks' peers: tio and picocom, and socat, whose pty pairs they use; GNU
# screen beside the session host (and tmux, which the tests need too).
BENCH_PACKAGES = tio picocom socat screen
SUDO = $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# make -jN: the build's compilers share make's job server (a cmake --build of its own -j would
# start another N, and GNU make says "-jN forced in submake"), and ctest, which has no part in
# the job server, runs N tests. Without -j, both run $(JOBS). The -j of the command line is in
# MAKEFLAGS only while recipes run, so these are expanded there.
job_server = $(findstring --jobserver,$(MAKEFLAGS))
make_jobs = $(patsubst -j%,%,$(filter -j%,$(MAKEFLAGS)))
BUILD_JOBS = $(if $(job_server),,-j $(JOBS))
TEST_JOBS = $(or $(lastword $(make_jobs)),$(JOBS))

.PHONY: all deps build test test-sanitize demo demo-resident bench bench-deps fuzz clean install uninstall package

all: build

deps:
	@missing=$$(for p in $(DEB_PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then sudo=; \
	  elif command -v sudo >/dev/null; then sudo=sudo; \
	  else \
	    echo "make deps: these Debian packages are missing:" $$missing; \
	    echo "make deps: installing them needs root, and there is no sudo here. As root, run:"; \
	    echo "  apt-get update && apt-get install -y" $$missing; \
	    echo "make deps: then run make again."; \
	    exit 1; \
	  fi; \
	  echo "installing:" $$missing; \
	  $$sudo apt-get update -qq && $$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

# Configured only once the packages are there (libvterm's pkg-config file among them), whatever
# -j runs beside it.
$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD)

# The + lets cmake's own make reach the job server.
build: deps $(BUILD)/CMakeCache.txt
	+cmake --build $(BUILD) $(BUILD_JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

# The whole suite again, built with the address and undefined-behaviour checks. Every report goes
# to a file of its own (a program under test writes its standard error to a pty), and any report
# fails the target even where the test that provoked it passed. One line is no finding: the leak
# check at a process's exit says it could not read a thread's registers when the process was
# killed meanwhile (a test ends what it started with SIGKILL); the process is gone, and with it
# anything the check could have found.
# check_printf=0: libvterm (built without the checks) hands vsnprintf an argument that printf
# itself never reads (the same streams pass without the checks), but the checker's own scan of
# the format reads it and crashes.
SANITIZE_BUILD ?= $(BUILD)-asan
SANITIZE_REPORTS = $(abspath $(SANITIZE_BUILD))/sanitizer-reports
test-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -DTAMBURO_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	+@rm -rf $(SANITIZE_REPORTS) && mkdir -p $(SANITIZE_REPORTS); \
	export ASAN_OPTIONS="$${ASAN_OPTIONS:+$$ASAN_OPTIONS:}detect_leaks=1:check_printf=0:log_path=$(SANITIZE_REPORTS)/asan"; \
	export UBSAN_OPTIONS="$${UBSAN_OPTIONS:+$$UBSAN_OPTIONS:}print_stacktrace=1:log_path=$(SANITIZE_REPORTS)/ubsan"; \
	cmake --build $(SANITIZE_BUILD) $(BUILD_JOBS) && cd $(SANITIZE_BUILD) && ctest --output-on-failure -j $(TEST_JOBS); \
	status=$$?; \
	found=0; \
	for f in $(SANITIZE_REPORTS)/*; do \
	  [ -e "$$f" ] || continue; echo "== $$f"; cat "$$f"; \
	  if grep -qv '^==[0-9]*==Unable to get registers from thread [0-9]*\.$$' "$$f"; then found=1; \
	  else echo "(not a finding: the process was killed while its leak check ran)"; fi; \
	done; \
	if [ $$found = 1 ]; then echo "test-sanitize: sanitizer reports in $(SANITIZE_REPORTS)"; exit 1; fi; \
	exit $$status

# The terminal's size is checked before the build, so a small window is told so at once. NET=1: the
# door behind ser2net on the loopback, reached over RFC 2217.
demo:
	@tools/demo.sh --check
	@$(MAKE) --no-print-directory build
	NET=$(NET) tools/demo.sh $(BUILD)/bin

# The resident program: tambres2's session running top, doorsim beside it; Alt+1 opens the pop-up.
demo-resident:
	@tools/demo-resident.sh --check
	@$(MAKE) --no-print-directory build
	tools/demo-resident.sh $(BUILD)/bin

bench-deps:
	@$(MAKE) --no-print-directory deps DEB_PACKAGES="$(BENCH_PACKAGES)"

bench: build bench-deps
	bench/run.sh $(BUILD)/bin

# Coverage-guided fuzzing of the setup reader, the key decoder, the door model, the telnet reader of
# a network door line and the host's screen
# model, with clang.
FUZZ_SECONDS ?= 60
fuzz: deps
	@command -v clang++ >/dev/null || $(SUDO) apt-get install -y -qq $(FUZZ_PACKAGES)
	cmake -S . -B $(BUILD)-fuzz -DTAMBURO_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
	+cmake --build $(BUILD)-fuzz $(BUILD_JOBS) --target setup_fuzz key_decoder_fuzz door_fuzz host_screen_fuzz telnet_reader_fuzz
	for f in setup_fuzz key_decoder_fuzz door_fuzz host_screen_fuzz telnet_reader_fuzz; do \
	  mkdir -p $(BUILD)-fuzz/corpus/$$f && \
	  $(BUILD)-fuzz/bin/$$f -max_total_time=$(FUZZ_SECONDS) -max_len=4096 $(BUILD)-fuzz/corpus/$$f || exit 1; \
	done

# The programs and their manual pages under $(DESTDIR)$(PREFIX); uninstall takes the same two.
install: build
	DESTDIR='$(DESTDIR)' cmake --install $(BUILD) --prefix '$(PREFIX)'

uninstall:
	@test -f $(BUILD)/install-files.txt || { echo "make uninstall: $(BUILD) is not configured; run make first" >&2; exit 1; }
	@while read -r file; do rm -fv '$(DESTDIR)$(PREFIX)'/"$$file"; done < $(BUILD)/install-files.txt

# A Debian package of the same files, under /usr, written into $(BUILD).
package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(BUILD)-fuzz $(SANITIZE_BUILD)
