// The page's state across a reload of the items: the real driver library, a real pty to
// `dvp sim`, a running poll session, and LiveState given new items the moment the reload
// comes, before the poll thread has rebuilt its list.

#include "dvp_process.h"

#include "host/driver/driver_api.h"
#include "host/items/items.h"
#include "host/poll/poll_session.h"
#include "host/serve/live_state.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

namespace {

template<typename Pred> bool WaitUntil(Pred pred, int timeoutMs = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(10);
    }
    return true;
}

class LiveStateReload : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "live_state_test";
        static char *argv[] = { name, nullptr };
        static QCoreApplication app(argc, argv);
        ASSERT_TRUE(Api().Load(DriverPath())) << Api().ErrorString().toStdString();
    }
    static DriverApi &Api()
    {
        static DriverApi api;
        return api;
    }
    static QList<Item> ItemsOf(const QStringList &texts)
    {
        QList<Item> items;
        for (const QString &text : texts) {
            Item item;
            QString error;
            EXPECT_TRUE(ParseItem(Api(), text, ItemOptions(), &item, &error))
                << error.toStdString();
            items << item;
        }
        return items;
    }
};

QJsonObject Values(const LiveState &state)
{
    return QJsonDocument::fromJson(state.ValuesJson()).object();
}

TEST_F(LiveStateReload, NewItemsShowNoValueUntilThePollListCarriesThem)
{
    SimProcess sim({ "--set", "D0=11", "--set", "D200=22", "--set", "D300=33" });
    ASSERT_TRUE(sim.Started());
    PollSettings settings;
    settings.line.port = sim.Device();
    PollSession session(Api(), settings);
    const QList<Item> before = ItemsOf({ "D0", "D200" });
    session.SetItems(before);
    LiveState state(session, Api(), before, false);
    session.SetSnapshotHandler([&state](const Snapshot &s) { state.OnSnapshot(s); });
    QString error;
    ASSERT_TRUE(session.Start(&error)) << error.toStdString();
    ASSERT_TRUE(WaitUntil([&] {
        const QJsonObject v = Values(state);
        return v.value("D0").toInt() == 11 && v.value("D200").toInt() == 22;
    }));

    // The page takes the new list first; the session still polls D0 and D200, at the
    // positions where D200 and D300 now stand: an element shows its own value or none, never
    // the value of the element at its former position.
    const QList<Item> after = ItemsOf({ "D200", "D300" });
    state.SetItems(after);
    const QJsonObject between = Values(state);
    EXPECT_FALSE(between.contains("D0"));
    EXPECT_EQ(between.value("D200").toInt(), 22);
    EXPECT_TRUE(between.value("D300").isNull()) << between.value("D300").toInt();
    PageElement element;
    EXPECT_FALSE(state.FindElement("D0", &element));
    ASSERT_TRUE(state.FindElement("D300", &element));
    EXPECT_EQ(element.element.start, 300);

    session.Rebuild(after);
    EXPECT_TRUE(WaitUntil([&] {
        const QJsonObject v = Values(state);
        return v.value("D200").toInt() == 22 && v.value("D300").toInt() == 33;
    })) << state.ValuesJson().toStdString();
    session.Stop();
}

} // namespace
