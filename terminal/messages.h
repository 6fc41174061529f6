// The system's own texts, in code page 437 (0x84 ä, 0x86 å, 0x94 ö).
#pragma once

namespace msg {

// Holds the operator texts as NUL-terminated arrays whose bytes are already code page 437, so they
// need no conversion before display. A \x escape swallows every hex digit behind it: in f\x94r the
// r ends it, but a following digit or letter a to f would need the literal split in two.
inline constexpr char setup_missing[] = "Hittar ej filen SETUP.DAT !!!";
inline constexpr char setup_version[] = "Fel i versionsmarkering i setup-filen !";
// Covers both a port that cannot be read as a number and one outside 1 to 4; read_setup falls back
// on port 1 in either case.
inline constexpr char setup_port[] = "Fel i definition av port f\x94r LCD-display !";
inline constexpr char setup_port_resident[] = "Fel i definition av port f\x94r externt tangentbord !";
// A speed missing from speed_code's table, such as 19200, ends here, and code 7 (9600) is stored
// instead.
inline constexpr char setup_baud[] = "Fel i definition av baud f\x94r LCD-display !";
inline constexpr char setup_baud_resident[] = "Fel i definition av baud f\x94r externt tangentbord !";
// Reported too when a text reaches 80 characters or the file ends inside a line.
inline constexpr char setup_strings[] = "Fel i definition av str\x84ngar till funktionstangeterna !";
inline constexpr char setup_flag[] = "Fel i definition av rensadisplay-flagga !";

inline constexpr char external_keyboard_fault[] = "Fel p\x86 externt tangentbord";
inline constexpr char internal_keyboard_fault[] = "Fel p\x86 internt tangentbord";
inline constexpr char aborted_with_esc[] = "Programmet avbrutet med ESC";
inline constexpr char waiting[] = "Tamburo v\x84ntar..";
inline constexpr char esc_to_abort[] = "ESC f\x94r att avbryta ...";
inline constexpr char company[] = "Norvalla AB";
inline constexpr char f10_undefined[] = "FEL !!  F10 ej definierad";

// The resident program's installing and removing runs.
inline constexpr char usage[] = "Programmet anropas p\x86 formen  TANGOLA [-r] !!";
inline constexpr char already_installed[] = "Programmet var redan installerat";
inline constexpr char installed[] = "Programmet installerat minnesresident";
inline constexpr char not_found[] = "Hittar ej programmet som skall tas bort";
inline constexpr char disable_failed[] = "Kunde ej disabla programmet!";
inline constexpr char remove_failed[] = "Kunde ej ta bort programmet fr\x86n minnet!";
inline constexpr char removed[] = "Programmet avinstallerat";
inline constexpr char company_short[] = "Norvalla";

// The resident program's pop-up terminal.
inline constexpr char esc_aborts[] = "ESC avbryter ...";
inline constexpr char ready[] = "Tamburo klar";
inline constexpr char popup_ended[] = "Tamburoprogrammet avlutat.";
inline constexpr char stays_resident[] = "Ligger kvar minnesresident.";
inline constexpr char transfer_error[] = "\x99verf\x94ringsfel ";

}  // namespace msg
