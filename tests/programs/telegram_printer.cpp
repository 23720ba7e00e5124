// A loopback stand-in for the Telegram Bot API that prints every message it accepts, framed as a
// chat would show it. Used by scripts/demo. Prints its base URL as its first line, then runs until
// SIGINT or SIGTERM.
//   telegram_printer TOKEN
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "support/telegram_stand_in.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void on_stop(int) { g_stop = 1; }

void print_message(const std::string& text) {
    std::string framed = "\n  ┌─ 📱 Telegram ──────────────────────────────────────────\n";
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        framed += "  │ " + text.substr(start, end - start) + "\n";
        start = end + 1;
    }
    framed += "  └────────────────────────────────────────────────────────\n\n";
    std::fputs(framed.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: telegram_printer TOKEN\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, on_stop);
    std::signal(SIGTERM, on_stop);
    veyra::testing::BotApiStandIn bot(argv[1]);
    std::printf("%s\n", bot.base_url().c_str());
    std::fflush(stdout);
    std::size_t shown = 0;
    while (!g_stop) {
        const auto texts = bot.texts();
        for (; shown < texts.size(); ++shown) print_message(texts[shown]);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}
