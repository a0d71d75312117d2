#pragma once
// Runs every gtest test inside a QApplication, with a private XDG_RUNTIME_DIR for the run when
// the environment has none. A test main prepares what must come before QApplication, then
// calls this.
int RunTestsInApplication(int argc, char** argv);
