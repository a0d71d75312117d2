#pragma once
// What the two converter programs share: running a helper program over pipes, reading a PNG's
// size from its header and writing a file whole or not at all.
#include <QByteArray>
#include <QSize>
#include <QString>
#include <QStringList>

namespace fileconv {

// Exit codes of the converters.
enum Exit { kOk = 0, kUsage = 2, kInput = 3, kTool = 4, kOutput = 5 };

// Runs program with args, feeding it input on stdin (nothing when null) and collecting its
// stdout into output (discarded when null). True when it exited normally with code 0;
// otherwise false with one line on stderr naming the program and what went wrong.
bool RunTool(const QString& program, const QStringList& args, const QByteArray* input, QByteArray* output);

// Width and height from a PNG's header; invalid when the data is no PNG.
QSize PngSize(const QByteArray& head);
QSize PngFileSize(const QString& path);

// Writes data to path through a temporary file renamed when complete.
bool WriteWhole(const QString& path, const QByteArray& data);

// Run by the client as the leader of a process group of its own, a converter ends that whole
// group (the helpers it started included) when it gets SIGTERM: the client's death sends it.
void EndGroupOnTerminate();

// The first of the candidate paths that exists, else the first.
QString FirstExisting(const QStringList& candidates);

// ImageMagick's convert by its full path: a program named "convert" may be ourselves on PATH.
QString ImageMagickConvert();

// One line on stdout (the caller logs what the converter writes).
void Say(const QString& text);
// One line on stderr.
void Complain(const QString& text);

}  // namespace fileconv
