// A child program whose behaviour the command runner's tests choose by its arguments:
//   write OUT_BYTES ERR_BYTES   writes to both streams in alternating chunks, then exits 0
//   exit CODE                   exits with CODE after a line on each stream
//   fds                         prints the numbers of its open descriptors, one a line
//   env NAME                    prints the value of NAME
//   family PIDFILE [stubborn]   starts a grandchild, writes "CHILD GRANDCHILD" to PIDFILE, sleeps;
//                               stubborn: both ignore SIGTERM
//   mute                        closes its standard output and error, then sleeps
//   signal NUMBER               ends itself with that signal
#include <dirent.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0) std::exit(3);
        data += done;
        size -= static_cast<std::size_t>(done);
    }
}

void sleep_long() {
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    if (mode == "write" && argc == 4) {
        std::size_t out_left = std::strtoull(argv[2], nullptr, 10);
        std::size_t err_left = std::strtoull(argv[3], nullptr, 10);
        std::string out_chunk(8192, 'o');
        std::string err_chunk(8192, 'e');
        while (out_left > 0 || err_left > 0) {
            const std::size_t out_now = std::min(out_left, out_chunk.size());
            write_all(STDOUT_FILENO, out_chunk.data(), out_now);
            out_left -= out_now;
            const std::size_t err_now = std::min(err_left, err_chunk.size());
            write_all(STDERR_FILENO, err_chunk.data(), err_now);
            err_left -= err_now;
        }
        return 0;
    }
    if (mode == "exit" && argc == 3) {
        std::puts("to stdout");
        std::fputs("to stderr\n", stderr);
        return std::atoi(argv[2]);
    }
    if (mode == "fds") {
        DIR* dir = ::opendir("/proc/self/fd");
        if (!dir) return 4;
        const int own = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            if (std::atoi(entry->d_name) != own) std::printf("%s\n", entry->d_name);
        }
        ::closedir(dir);
        return 0;
    }
    if (mode == "env" && argc == 3) {
        const char* value = std::getenv(argv[2]);
        std::printf("%s", value ? value : "(unset)");
        return 0;
    }
    if (mode == "family" && argc >= 3) {
        if (argc == 4 && std::strcmp(argv[3], "stubborn") == 0) std::signal(SIGTERM, SIG_IGN);
        const pid_t grandchild = ::fork();
        if (grandchild < 0) return 5;
        if (grandchild == 0) sleep_long();
        {
            std::ofstream pids(argv[2]);
            pids << ::getpid() << ' ' << grandchild << '\n';
        }
        sleep_long();
    }
    if (mode == "mute") {
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
        sleep_long();
    }
    if (mode == "signal" && argc == 3) {
        const int number = std::atoi(argv[2]);
        std::signal(number, SIG_DFL);
        ::raise(number);
        return 6;
    }
    return 2;
}
