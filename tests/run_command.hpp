/*
 * Starts a program with posix_spawn, with its standard streams redirected to pipes or files, and
 * returns the text it wrote and how it ended. run_command sets up the redirections, argument list
 * and environment from Command_options, then reads both pipes together until each reaches its end,
 * and only then waits for the child. That order matters: a child that fills a pipe nobody reads
 * would block and never exit. Failure to create the pipes or to start the program is thrown as
 * std::runtime_error, while a failing program is an ordinary result with its status.
 */
#pragma once

// Runs sdm-check or sdm-vector as a child process, as a user or a script
// does, and collects what it writes on each stream and its exit status.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

struct Command_result {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or -1 when killed by a signal
};

struct Command_options {
    bool with_program_name = true;      // false: start the program with no argv[0] at all
    const char* stdout_file = nullptr;  // write standard output there instead of collecting it
    const char* stdin_file = nullptr;   // read standard input from there (default /dev/null)
    std::vector<std::string> environment = {};  // NAME=value, the whole environment
};

inline Command_result run_command(const std::string& program, const std::vector<std::string>& args,
                                  const Command_options& options = {}) {
    std::array<int, 2> out_pipe{};
    std::array<int, 2> err_pipe{};
    if (pipe(out_pipe.data()) != 0 || pipe(err_pipe.data()) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(
        &actions, STDIN_FILENO, options.stdin_file != nullptr ? options.stdin_file : "/dev/null",
        O_RDONLY, 0);
    // The file is opened without O_CREAT, so it must exist already. The output pipe is still made
    // but the child gets no copy of it, so its read end reports the end at once and out stays
    // empty.
    if (options.stdout_file != nullptr) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdout_file, O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    }
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    // File actions run in the order they were added, so these closes come after the dup2 calls
    // have copied the write ends. The child is left with its standard streams and no stray pipe
    // ends.
    for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
        posix_spawn_file_actions_addclose(&actions, fd);
    }

    std::vector<std::string> storage;
    if (options.with_program_name) {
        storage.push_back(program);
    }
    storage.insert(storage.end(), args.begin(), args.end());
    // The extra null entry ends the list, as posix_spawn requires. The pointers refer into
    // storage, which must not change until the spawn. With no program name and no arguments,
    // argv[0] is that null.
    std::vector<char*> argv(storage.size() + 1, nullptr);
    std::transform(storage.begin(), storage.end(), argv.begin(),
                   [](std::string& arg) { return arg.data(); });
    // A copy, because envp needs pointers to non-const char and options is const. With the default
    // empty list the child inherits no variables from the test.
    std::vector<std::string> environment = options.environment;
    std::vector<char*> envp(environment.size() + 1, nullptr);
    std::transform(environment.begin(), environment.end(), envp.begin(),
                   [](std::string& entry) { return entry.data(); });

    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write ends, or the pipes would never report their end and the
    // loop below would wait for good.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error("cannot start " + program);
    }

    Command_result result;
    std::array<pollfd, 2> fds{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&result.out, &result.err};
    int open_streams = 2;
    while (open_streams > 0) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // A closed stream is marked with fd -1, which poll ignores. Testing for revents other
            // than 0, not just POLLIN, lets a bare hang-up reach read, which then returns 0 and
            // closes the stream.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            std::array<char, 4096> buffer{};
            const ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return result;
}
