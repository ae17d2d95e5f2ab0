// Standard descriptors that a command may be started without (`>&-`, `2>&-`, `<&-`).
#ifndef BEEPERKIT_TOOL_STANDARD_STREAMS_H
#define BEEPERKIT_TOOL_STANDARD_STREAMS_H

// Makes sure that descriptors 0, 1 and 2 are open. Called first thing in main,
// before anything else is opened: otherwise the first device or socket that
// the command opens takes the number of a closed standard stream, and the
// command's text goes into it.
//
// A closed one is opened on /dev/null in the direction its stream does not
// use: standard input write-only, standard output and error read-only. Its
// stream then fails as it did while closed (EBADF), and its number is taken.
// Open ones are left as they are.
//
// Returns true when all three are open, errno as it was; false when /dev/null
// could not be opened, errno from that open (the command should then end at
// once). What it opened stays open for the life of the process.
bool open_standard_streams();

#endif
