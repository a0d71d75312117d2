#pragma once
// Call before QApplication in a program that shows a web view.
void TsPrepareWebEngine();
