// A loopback stand-in for the storage system's management interface that prints every snapshot it is
// asked to take, as the storage system's event log would show it. Used by scripts/demo. Prints its
// base URL and the file of its CA's certificate as its first two lines, then runs until SIGINT or
// SIGTERM.
//   ontap_printer USER PASSWORD SVM VOLUME
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "support/ontap_stand_in.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void on_stop(int) { g_stop = 1; }

void print_snapshot(const std::string& svm, const std::string& volume, const veyra::Json& body) {
    const auto text = [&](const char* key) {
        const auto found = body.find(key);
        return found != body.end() && found->is_string() ? found->get<std::string>() : std::string("-");
    };
    std::string framed = "\n  ┌─ 📸 Storage system ─────────────────────────────────────\n";
    framed += "  │ Snapshot created on " + svm + ":" + volume + "\n";
    framed += "  │ name:    " + text("name") + "\n";
    framed += "  │ comment: " + text("comment") + "\n";
    framed += "  └────────────────────────────────────────────────────────\n\n";
    std::fputs(framed.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: ontap_printer USER PASSWORD SVM VOLUME\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, on_stop);
    std::signal(SIGTERM, on_stop);
    const std::string svm = argv[3];
    const std::string volume = argv[4];
    veyra::testing::OntapStandIn ontap(argv[1], argv[2]);
    ontap.add_volume(svm, volume, "0d0d0d0d-0000-4000-8000-00000000000d");
    std::printf("%s\n%s\n", ontap.url().c_str(), ontap.ca_file().c_str());
    std::fflush(stdout);
    std::size_t shown = 0;
    while (!g_stop) {
        const auto snapshots = ontap.snapshots();
        for (; shown < snapshots.size(); ++shown) print_snapshot(svm, volume, snapshots[shown].body);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}
