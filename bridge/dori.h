/*
 * The button-mode bridge: one byte shared through the file /tmp/dori between
 * the driver (the owner, which creates, reads and clears, and deletes it) and
 * the selector (a client, which stores choices into it).
 *
 *   byte 0  button mode: 0 none (left), 1 middle, 2 right
 *   byte 1  filler, 0
 */
#ifndef TOVAN_DORI_H
#define TOVAN_DORI_H

#ifdef __cplusplus
extern "C" {
#endif

#define DORI_EXPORT __attribute__((visibility("default")))

/* Opens the bridge: role 0 as owner (creates the file), any other role as a
 * client (the file must exist). Answers the address of the mapped byte, or
 * NULL with errno set (ENOENT: no bridge; EACCES: not this user's to write;
 * EPERM: a file that is not a bridge). While a bridge is open, another call
 * hands out the same address and counts one more user. */
DORI_EXPORT char *init_dori_bridge(int role);

/* Gives up one use of the bridge at `addr`; the last one unmaps it, closes
 * the file and, for the last owner alive, deletes it. Any other address is
 * ignored. */
DORI_EXPORT void close_dori_bridge(char *addr);

/* Stores a button mode; 0, or -1 when refused (no bridge at `addr`, or a
 * status above 2). */
DORI_EXPORT int dori_set_status(char *addr, int status);

/* Answers the stored button mode and clears it to 0; -1 when no bridge is at
 * `addr` or the stored value is above 2. */
DORI_EXPORT int dori_get_status(char *addr);

/* The group that may store choices in the bridge, given to it at every
 * owner's open (mode 0660); -1, as at the start, leaves the file to its
 * owner alone (mode 0600). A host that loads the module sets it here. */
DORI_EXPORT void dori_set_group(long gid);

#ifdef __cplusplus
}

namespace tovan {
/* Where the bridge file lives; /tmp/dori unless a test moves it. The
 * owners' lock lives beside it, under the same name with ".lock" added. */
void dori_set_path(const char *path);
/* The stored button mode, read without clearing it (the selector shows
 * what the next touch will do); -1 when no bridge is at `addr`. */
int dori_peek_status(char *addr);
/* Where the trace lines go, one whole line a call: the driver's log at its
 * debug level. Without one, as at the start, nothing is traced. */
void dori_set_trace(void (*trace)(const char *line));
/* Why the last open failed, in words that name the file; empty after an
 * open that succeeded. */
const char *dori_failure();
}  // namespace tovan
#endif

#endif
