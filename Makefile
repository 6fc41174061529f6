# Thin wrapper for newcomers: make deps, make, make test, make demo, make bench.
BUILD ?= build
JOBS ?= $(shell nproc)
DEB_PACKAGES = g++ cmake make pkg-config libgtest-dev libgmock-dev libvterm-dev tmux
FUZZ_PACKAGES = clang
SUDO = $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps build test demo bench fuzz clean

all: build

deps:
	@missing=$$(for p in $(DEB_PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(SUDO) apt-get update -qq && $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	tools/demo.sh $(BUILD)/bin

bench: build
	bench/run.sh $(BUILD)/bin

# Coverage-guided fuzzing of the setup reader, the key decoder and the door model, with clang.
FUZZ_SECONDS ?= 60
fuzz: deps
	@command -v clang++ >/dev/null || $(SUDO) apt-get install -y -qq $(FUZZ_PACKAGES)
	cmake -S . -B $(BUILD)-fuzz -DTAMBURO_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target setup_fuzz key_decoder_fuzz door_fuzz
	for f in setup_fuzz key_decoder_fuzz door_fuzz; do \
	  mkdir -p $(BUILD)-fuzz/corpus/$$f && \
	  $(BUILD)-fuzz/bin/$$f -max_total_time=$(FUZZ_SECONDS) -max_len=4096 $(BUILD)-fuzz/corpus/$$f || exit 1; \
	done

clean:
	rm -rf $(BUILD) $(BUILD)-fuzz
