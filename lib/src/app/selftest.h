// The built-in self-tests: a fixed table of test bodies run in order, one result line each on
// standard output.
#pragma once

typedef void (*selftest_body_t)();

// Runs every test of the table; true when at least one failed.
bool selftest_run();

// Runs one body and prints "passed: <group><name>" or "failed: <group><name>"; returns its failed flag.
bool selftest_run_test(const char* group, const char* name, selftest_body_t body);

// Marks the running test failed. Bodies call it once per failed check.
void selftest_fail();
