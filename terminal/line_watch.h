// The door line's state for the operator and the door unit: a notice at the foot of the monitor
// while the port is not open, and the door unit set up afresh when the line comes back.
#pragma once

// Why the program's port is not open, for the operator ("" while it is): each program asks its
// own link.
const char* door_line_problem();

// Draws the port's notice (why it is not open) on the bottom rows the terminal shows, broken
// between words, or blanks what an earlier notice left when the port is open. The cursor stays
// where it was, so the logic's own messages never meet the notice.
void show_line_notice();

// One look each pass of the loop: a line that went away is shown at once, and one that came back
// (or opened for the first time) gets the initialisation sequence, then the reply line and the
// visitor line as they stand, with the backlight as the program holds it.
void watch_door_line();
