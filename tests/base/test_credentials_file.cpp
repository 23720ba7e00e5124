/*
 * Checks which values read_credentials_file() takes from a file of key=value lines, and when it
 * refuses the file. Each case writes the file, sets its mode and only then reads it, since the
 * mode alone can cause a refusal.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/config.h"
#include "core/base/credentials_file.h"
#include "support/test_support.h"

using namespace veyra;
using veyra::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Mode 0600.
constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

TEST(CredentialsFile, ReadsTheTwoValuesAsWritten) {
    TempDir dir;
    struct Case {
        const char* text;
        const char* username;
        const char* password;
    };
    // The first "=" splits the line, so the password may hold more of them. Spaces around the key
    // go, those in the value stay, and a carriage return at the end is dropped. An empty password
    // is accepted.
    const Case cases[] = {
        {"username=veyra\npassword=p=ss word \n", "veyra", "p=ss word "},
        {"# ONTAP user\n\nuser=svc\r\npass=x\r\n", "svc", "x"},
        {"  username = admin\npassword=\n", " admin", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto path = dir.write("credentials", c.text);
        // Set explicitly, because the mode of a new file depends on the umask.
        fs::permissions(path, kOwnerOnly);
        const BasicCredentials read = read_credentials_file(path);
        EXPECT_EQ(read.username, c.username);
        EXPECT_EQ(read.password, c.password);
    }
}

TEST(CredentialsFile, RefusesAFileOthersMayReadOrOneThatLacksAValueWithoutShowingItsContent) {
    TempDir dir;
    struct Case {
        const char* text;
        fs::perms mode;
        const char* message;
    };
    // Either read bit is enough for a refusal, even with valid content.
    const Case cases[] = {
        {"username=u\npassword=hunter2\n", kOwnerOnly | fs::perms::group_read, "open to other users"},
        {"username=u\npassword=hunter2\n", kOwnerOnly | fs::perms::others_read, "open to other users"},
        {"password=hunter2\n", kOwnerOnly, "no username= line"},
        {"username=u\npasswd=hunter2\n", kOwnerOnly, "no password= line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto path = dir.write("credentials", c.text);
        fs::permissions(path, c.mode);
        try {
            read_credentials_file(path);
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
        }
    }
    EXPECT_THROW(read_credentials_file(dir / "absent"), ConfigError);
}

}  // namespace
