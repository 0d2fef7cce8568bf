// Hooks of the test build of the program, driven by environment variables:
//   QX_TEST_RECORD=<file>  write the arguments and the start time (after the single-instance check)
//   QX_TEST_HOLD_MS=<n>    stay up n milliseconds once the application record is built
//   QX_TEST_RESTART=1      ask for a restart (the variable is set to 0 for the restarted process)
//   QX_TEST_INSTALLER=<path> schedule <path> as the installer to open at exit
//   QX_TEST_CRASH=1        crash with an invalid write once the application record is built
//   QX_TEST_CONFIG=<key>=<value>;...  set configuration entries, in order, once the camera thread has
//                          opened its test cameras' transport: the change is what makes it look for them
#pragma once

void testhooks_started(int argc, char** argv);
