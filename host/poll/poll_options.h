#ifndef DVP_HOST_POLL_POLL_OPTIONS_H
#define DVP_HOST_POLL_POLL_OPTIONS_H

// The options of `dvp poll` (and of `dvp demo`, which polls the same way): their definitions
// for QCommandLineParser, with the modpoll/mbpoll letters integrators type from habit, and
// their checking into a PollOptions.

#include "host/items/items.h"
#include "host/poll/poll_session.h"
#include "host/poll/value_view.h"
#include "host/tags/tag.h"

#include <QCommandLineParser>
#include <QList>
#include <QString>
#include <QStringList>

// Where the scans go. On a terminal: a live table, redrawn in place a few times a second. Off a
// terminal (a pipe, a file): a plain line a second, the newest scan then and the last one at the
// end, or a line for every scan when -l is given (-l 0: every scan at the line's speed).
// --json and --csv give every scan wherever they go, as scripts read each one.
enum class OutputMode {
    Auto, // a live table on a terminal, else plain lines
    Lines,
    Json,
    Csv
};

// A write or one-shot read to perform while polling, `atMs` after the start (0: at once).
struct TimedRequest
{
    int atMs = 0;
    bool isWrite = true;
    WriteRequest write;
    Item item;
};

struct PollOptions
{
    PollSettings settings;
    QString driverPath; // empty: the library beside dvp
    QStringList itemTexts;
    QStringList writeTexts;
    QStringList readOnceTexts;
    OutputMode output = OutputMode::Auto;
    bool hex = false;
    bool isSigned = false; // 16-bit registers and 32-bit counters
    PairView pairs = PairView::None; // D registers in pairs: --int32, --uint32, --float
    bool swapWords = false;
    bool quiet = false;
    // Plain lines off a terminal: every scan (-l given, or --json/--csv), else one a second.
    bool everyScan = false;
    bool trace = false;
    qint64 scans = 0; // 0: until stopped
    double seconds = 0; // 0: until stopped
    int language = 1; // the driver's messages: 0 Chinese, 1 English
    // Set before ReadPollOptions by a command with work of its own (a front end that makes
    // its own requests): then no item, write or read-once is needed.
    bool workOptional = false;

    QString tagsPath; // dvp poll --tags FILE: the file's [[tag]] tables

    // Filled by ResolveItems through the driver.
    QList<Item> items;
    QList<TimedRequest> requests;
    // Filled by PreparePolling from tagsPath: the tags, shown after the first `shownItems`
    // items; the items after those are read for the tags alone.
    QList<Tag> tags;
    int shownItems = -1; // -1: every item is shown

    // How values are shown, from the options above.
    ValueView View() const;
};

// Adds every option of `dvp poll` to the parser.
void AddPollOptions(QCommandLineParser &parser, bool demo = false);

// Reads the parsed options into *options (items and values not yet checked: they need the
// driver). false with one line in *error for a usage error.
bool ReadPollOptions(const QCommandLineParser &parser, PollOptions *options, QString *error,
                     bool demo = false);

// Checks items, --write and --read-once through the driver's address services.
bool ResolveItems(const DriverApi &api, PollOptions *options, QString *error);

#endif // DVP_HOST_POLL_POLL_OPTIONS_H
