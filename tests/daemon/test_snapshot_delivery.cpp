#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/alerting/snapshot_output.h"
#include "core/alerting/webhook_output.h"
#include "core/base/config.h"
#include "daemon/alert_delivery.h"
#include "daemon/quick_delivery.h"
#include "support/alert_receivers.h"
#include "support/ontap_stand_in.h"
#include "support/outbox_fixture.h"  // on the shared TestDatabase: its tests take the postgres lock
#include "support/test_support.h"

using namespace veyra;
using namespace std::chrono_literals;
using veyra::testing::eventually;
using veyra::testing::quick_delivery;
using veyra::testing::LogCapture;
using veyra::testing::OntapStandIn;
using veyra::testing::TempDir;
using veyra::testing::WebhookReceiver;

namespace {

constexpr const char* kUser = "veyra-snap";
// Contains an equals sign and a space, so reading the credentials file has to keep both for the
// login to work.
constexpr const char* kPassword = "S3cr=t pass";

// The source "fas1" selects the response in settings(), and the rule and user fields reappear in
// the log line about the snapshot taken.
AlertRequest ransomware_finding() {
    return {"threat_finding",
            "ransomware",
            "fas1",
            system_clock()->utc_now(),
            "⚠️ Threat detected",
            "File renamed to suspicious extension: .docx -> .locky",
            Json{{"threat_type", "ransomware"}, {"rule", "file_encryption_rename"}, {"user", "CORP\\eve"},
                 {"file_path", "/share/a.docx.locky"}, {"severity", "critical"}}};
}

class SnapshotDeliveryTest : public veyra::testing::OutboxTest {
protected:
    void SetUp() override {
        OutboxTest::SetUp();
        ontap_.add_volume("svm1", "vol_a", "0a0a0a0a-0000-4000-8000-00000000000a");
    }

    ResponseSettings settings() {
        ResponseSettings s;
        s.ontap.url = ontap_.url();
        s.ontap.credentials_file = veyra::testing::write_credentials(dir_, kUser, kPassword).string();
        s.ontap.ca_file = ontap_.ca_file().string();
        // Short, so that a stalled storage system turns into a failed attempt quickly in the
        // restart test.
        s.ontap.timeout_seconds = 0.5;
        SourceResponse response;
        response.svm = "svm1";
        response.volumes = {"vol_a"};
        s.sources["fas1"] = response;
        return s;
    }

    // The snapshot response beside a webhook that shows what reaches the other outputs.
    std::unique_ptr<AlertDeliveryWorker> worker() {
        std::vector<std::unique_ptr<AlertOutput>> outputs;
        SnapshotTiming timing;
        timing.job_poll_interval = 20ms;
        outputs.push_back(std::make_unique<SnapshotOutput>(settings(), nullptr, system_clock(), nullptr, timing));
        WebhookSettings hook;
        hook.enabled = true;
        hook.url = receiver_.url();
        outputs.push_back(std::make_unique<WebhookOutput>(hook, nullptr));
        // Every worker made here connects to the same outbox, so a second one carries on from the
        // state the first one recorded.
        return std::make_unique<AlertDeliveryWorker>(std::move(outputs), store_->connection_factory(), DeliverySettings{},
                                                     system_clock(), quick_delivery());
    }

    std::string snapshot_state() {
        // The delivery row may not exist yet while a test is polling. The coalesce then gives
        // 'none' in place of a null.
        return db_.scalar("SELECT coalesce((SELECT state FROM alert_outbox_delivery WHERE output = 'snapshot'), 'none')");
    }

    // The types of the alerts the webhook took, in order.
    std::vector<std::string> hooked_types() {
        std::vector<std::string> types;
        for (const auto& request : receiver_.requests()) {
            // Requests the receiver did not answer with 200 are left out, so an alert sent again
            // after a refusal is not counted twice.
            if (request.status != 200) continue;
            const Json document = Json::parse(request.body);
            for (const auto& alert : document.at("alerts")) types.push_back(alert.at("type"));
        }
        return types;
    }

    OntapStandIn ontap_{kUser, kPassword};
    WebhookReceiver receiver_;
    TempDir dir_;
};

TEST_F(SnapshotDeliveryTest, ACommittedFindingTakesItsSnapshotOnceAndTheOtherOutputsHearOfIt) {
    LogCapture log;
    enqueue({ransomware_finding()});
    auto delivery = worker();
    delivery->start();
    ASSERT_TRUE(eventually([&] { return hooked_types().size() == 2; })) << Json(hooked_types()).dump();
    // A separate wait, because the webhook can have the snapshot_taken alert before the snapshot's
    // own delivery row is marked delivered.
    ASSERT_TRUE(eventually([&] { return snapshot_state() == "delivered"; }));
    EXPECT_TRUE(delivery->stop());

    EXPECT_EQ(ontap_.snapshots().size(), 1u);
    EXPECT_EQ(hooked_types(), (std::vector<std::string>{"threat_finding", "snapshot_taken"}));
    EXPECT_TRUE(log.contains("📸 Snapshot veyra-fas1-"));
    EXPECT_TRUE(log.contains(" of svm1:vol_a taken after file_encryption_rename by CORP\\eve"));
}

TEST_F(SnapshotDeliveryTest, AStorageSystemThatFailsIsTriedAgainWithBackOffAndTheSnapshotTakenOnce) {
    LogCapture log;
    // The next two requests get a 503, so the first two attempts fail at the volume lookup and the
    // third succeeds.
    ontap_.fail_next(503, 2, "service unavailable");
    enqueue({ransomware_finding()});
    auto delivery = worker();
    delivery->start();
    ASSERT_TRUE(eventually([&] { return snapshot_state() == "delivered"; })) << snapshot_state();
    // Four alerts: the finding, one snapshot_failed for each of the two failures, and
    // snapshot_taken.
    ASSERT_TRUE(eventually([&] { return hooked_types().size() == 4; }));
    EXPECT_TRUE(delivery->stop());

    EXPECT_EQ(ontap_.snapshots().size(), 1u);
    // The column reads 2 after two failures and one success, so the successful attempt is not
    // included.
    EXPECT_EQ(db_.scalar("SELECT attempts FROM alert_outbox_delivery WHERE output = 'snapshot'"), "2");
    const auto types = hooked_types();
    EXPECT_EQ(std::count(types.begin(), types.end(), "snapshot_failed"), 2);
    EXPECT_EQ(types.back(), "snapshot_taken");
    EXPECT_TRUE(log.contains("❌ Snapshot of svm1:vol_a failed: volume lookup: HTTP 503: service unavailable"));
    EXPECT_EQ(log.all_text().find(kPassword), std::string::npos);
}

TEST_F(SnapshotDeliveryTest, ARestartBetweenTheFindingAndTheSnapshotTakesItOnceAfterTheRestart) {
    enqueue({ransomware_finding()});
    {
        // The storage system does not answer before the daemon goes down.
        ontap_.stall(true);
        auto before = worker();
        before->start();
        // Waits until the failure is recorded, so the worker is stopped after a real attempt and
        // not before it tried.
        ASSERT_TRUE(eventually([&] { return snapshot_state() == "failed"; }));
        before->stop();
        // Lifted only after the first worker has stopped, so the snapshot can come only from the
        // next one.
        ontap_.stall(false);
    }
    EXPECT_TRUE(ontap_.snapshots().empty());

    auto after = worker();
    after->start();
    ASSERT_TRUE(eventually([&] { return snapshot_state() == "delivered"; })) << snapshot_state();
    after->stop();
    EXPECT_EQ(ontap_.snapshots().size(), 1u);

    // A further start finds the finding settled and takes nothing.
    auto again = worker();
    again->start();
    // An unrelated alert gives the test something to wait for. Once both outbox rows are settled,
    // this worker has done a full pass, and a snapshot count still at 1 means something.
    enqueue({AlertRequest{"source_failed", "error", "fas1", system_clock()->utc_now(), "x", "y", Json::object()}});
    again->wake();
    ASSERT_TRUE(eventually([&] {
        return db_.scalar("SELECT count(*) FROM alert_outbox WHERE settled_at IS NOT NULL") == "2";
    }));
    again->stop();
    EXPECT_EQ(ontap_.snapshots().size(), 1u);
}

}  // namespace
