// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Standard output as the file of a log or a recording (`-`), written without
// ever blocking the run.

namespace kv {

struct output_fd {
    int fd = -1;
    // The open file is the program's own: making it non-blocking changes
    // nothing for the shell or the processes that share standard output.
    // Otherwise whoever makes it non-blocking puts its flags back.
    bool own = false;
};

// A descriptor for standard output. A pipe or a terminal is opened anew
// (its own open file); anything else (a regular file, a socket) is
// duplicated. fd -1 with errno set when there is none.
output_fd open_std_output();

// Opens standard input, output and error on /dev/null where they are closed
// (`kvbench >&-`), so that no file the program opens later takes their
// number and gets what was meant for them (the step log in a trace, the
// bench page's token in a log). False, with errno, when /dev/null cannot be
// opened. First thing in main, before anything else is opened.
bool open_closed_std_fds();

// True when `path` is standard output: "-", or the same file (device and
// inode) as descriptor 1.
bool is_std_output(const char* path);

} // namespace kv
