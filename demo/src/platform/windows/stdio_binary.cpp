// The standard streams of the Windows build in binary mode and UTF-8, before main: a line feed goes out as
// one byte and a carriage return read in stays in the line for the line reader to strip, as on
// POSIX.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

namespace {
struct BinaryStreams {
  BinaryStreams() {
    _fmode = _O_BINARY;  // and every file the C library opens
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // A console shows and reads the UTF-8 that the program writes and expects.
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
  }
};
const BinaryStreams kBinaryStreams;
}  // namespace
