#pragma once
// The compiled-in pictures live in a static library, whose registration the linker would
// drop unless something refers to it: the program calls this once before building widgets.
// Paths start with ":/TSEducationClientEx/", e.g. ":/TSEducationClientEx/Resources/AppIcon.png".
void TsInitResources();
