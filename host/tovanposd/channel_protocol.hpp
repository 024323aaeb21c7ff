// tovanposd's calibration channel, as both ends speak it: a Unix stream
// socket carrying lines of words separated by tabs.
//
//   tovanposd, at the start           panel INDEX MINX MAXX MINY MAXY SWAP PORT NAME
//                                     (one line a panel), then: ready
//   the client                        measure INDEX
//   tovanposd                         measuring INDEX | refused WHY
//     then, for each event the panel posts (raw, and withheld from the
//     display or the input device while it is measured):
//                                     motion X Y | button N 1|0
//   the client                        set INDEX MINX MAXX MINY MAXY SWAP
//   tovanposd                         set INDEX | refused WHY
//
// A client that goes away ends the measuring; the calibration in force
// changes only at a set.
#pragma once

#include <string>
#include <vector>

namespace tovan::channel {

// Where a session's tovanposd listens, under $XDG_RUNTIME_DIR; empty
// without one.
std::string session_socket();
// Where the system service (tovanposd --uinput) listens.
inline constexpr const char *kSystemSocket = "/run/tovanpos/tovanposd.socket";

// A line of words; a tab or a line end inside a word becomes a blank.
std::string line(const std::vector<std::string> &words);
// The words of a line, without its line end.
std::vector<std::string> words(const std::string &line);

// A word as a whole number; false when it is none.
bool number(const std::string &word, int &value);

}  // namespace tovan::channel
