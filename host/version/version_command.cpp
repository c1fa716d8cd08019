// host/version/ holds dvp version alone; no other folder includes it.

// dvp version: what is installed, for a bug report or a commissioning log: dvp's own version, the
// driver library it would load (its file and version) and the Qt it runs on.

#include "host/cli/console.h"
#include "host/cli/help_text.h"
#include "host/commands.h"
#include "host/driver/driver_api.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTextStream>
#include <cstdio>

namespace {

struct DriverFacts
{
    bool loaded = false;
    QString error; // when not loaded
    QString file; // the file the loader opened, links resolved
    QString version; // from the file's name ("libDeltaDVP.so.1.0.0"); empty when it has none
    qint64 size = 0;
};

DriverFacts LookAtDriver(const QString &path)
{
    DriverFacts facts;
    DriverApi api;
    facts.loaded = api.Load(path);
    if (!facts.loaded) {
        facts.error = api.ErrorString();
        return facts;
    }
    const QFileInfo info(api.FileName());
    facts.file = info.canonicalFilePath().isEmpty() ? api.FileName() : info.canonicalFilePath();
    facts.size = QFileInfo(facts.file).size();
    static const QRegularExpression soVersion(QStringLiteral("\\.so\\.([0-9]+(\\.[0-9]+)*)$"));
    const QRegularExpressionMatch m = soVersion.match(facts.file);
    if (m.hasMatch())
        facts.version = m.captured(1);
    return facts;
}

QString Text(const DriverFacts &driver)
{
    QString text = QStringLiteral("dvp %1\n").arg(QLatin1String(DVP_VERSION));
    if (!driver.loaded) {
        text += QStringLiteral("driver: none loads: %1\n").arg(driver.error);
    } else {
        text += QStringLiteral("driver: %1 (version %2, %3 bytes)\n")
                    .arg(driver.file,
                         driver.version.isEmpty() ? QStringLiteral("not in its file name")
                                                  : driver.version)
                    .arg(driver.size);
    }
    text += QStringLiteral("Qt %1 (built with %2)\n")
                .arg(QLatin1String(qVersion()), QLatin1String(QT_VERSION_STR));
    return text;
}

QByteArray Json(const DriverFacts &driver)
{
    QJsonObject d;
    d.insert(QStringLiteral("loaded"), driver.loaded);
    if (driver.loaded) {
        d.insert(QStringLiteral("file"), driver.file);
        d.insert(QStringLiteral("version"),
                 driver.version.isEmpty() ? QJsonValue() : QJsonValue(driver.version));
        d.insert(QStringLiteral("size"), driver.size);
    } else {
        d.insert(QStringLiteral("error"), driver.error);
    }
    QJsonObject qt;
    qt.insert(QStringLiteral("runtime"), QLatin1String(qVersion()));
    qt.insert(QStringLiteral("built"), QLatin1String(QT_VERSION_STR));
    QJsonObject o;
    o.insert(QStringLiteral("dvp"), QLatin1String(DVP_VERSION));
    o.insert(QStringLiteral("driver"), d);
    o.insert(QStringLiteral("qt"), qt);
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace

int RunVersion(const QStringList &args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Prints dvp's version, the driver library dvp would load (its file, version and size) "
        "and Qt's version; `dvp --version` is the same. A driver that does not load is "
        "reported with the reason and is no error here.\n\n"
        "Exit codes: 0; 2 a usage error."));
    parser.addHelpOption();
    parser.addOption({ QStringLiteral("json"),
                       QStringLiteral("one JSON object: {\"dvp\", \"driver\": {\"loaded\", "
                                      "\"file\", \"version\", \"size\" or \"error\"}, \"qt\": "
                                      "{\"runtime\", \"built\"}}") });
    parser.addOption({ QStringLiteral("driver"),
                       QStringLiteral("the driver library (default the one dvp poll loads)"),
                       QStringLiteral("PATH") });
    int exitCode = 0;
    if (!ParseSubcommand(parser, args, false, &exitCode))
        return exitCode;
    const DriverFacts driver = LookAtDriver(parser.value(QStringLiteral("driver")));
    if (parser.isSet(QStringLiteral("json")))
        std::fputs(Json(driver).constData(), stdout);
    else
        std::fputs(Text(driver).toLocal8Bit().constData(), stdout);
    return 0;
}
