// The fake BlueZ peer's encoder against the program's decoder, packet type by packet type.
#include "advertisedstate.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

namespace {

// The interpreter for the vector generator is ZYR_PYTHON when that is set and non-empty, and
// /usr/bin/python3 otherwise.
QString python()
{
    const QString p = qEnvironmentVariable("ZYR_PYTHON");
    return p.isEmpty() ? QStringLiteral("/usr/bin/python3") : p;
}

// One generated vector: the packet type (-1 if the line had none), the field values the packet
// encodes, and its air bytes.
struct Vector
{
    int type = -1;
    QJsonObject state;
    QByteArray packet;
};

QList<Vector> loadVectors()
{
    QProcess proc;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // PYTHONPATH is replaced, not extended, so the fakebluez package is found under
    // ZYR_SOURCE_DIR/tests/fakebluez.
    env.insert(QStringLiteral("PYTHONPATH"), qEnvironmentVariable("ZYR_SOURCE_DIR") + QStringLiteral("/tests/fakebluez"));
    proc.setProcessEnvironment(env);
    proc.start(python(), {QStringLiteral("-m"), QStringLiteral("fakebluez.adv"), QStringLiteral("vectors")});
    // A run longer than 60 s or a non-zero exit logs the generator's stderr and yields no vectors,
    // which makes the count check in initTestCase fail.
    if (!proc.waitForFinished(60000) || proc.exitCode() != 0) {
        qWarning() << proc.readAllStandardError();
        return {};
    }
    QList<Vector> out;
    for (const QByteArray &line : proc.readAllStandardOutput().split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        // Each non-blank output line is one JSON object with type, state and hex keys; the hex
        // text becomes the raw packet.
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        out.append({o.value(QLatin1String("type")).toInt(-1), o.value(QLatin1String("state")).toObject(),
                    QByteArray::fromHex(o.value(QLatin1String("hex")).toString().toLatin1())});
    }
    return out;
}

// A missing or non-numeric key reads as 0.0.
float f(const QJsonObject &s, const char *key)
{
    return static_cast<float>(s.value(QLatin1String(key)).toDouble());
}

int i(const QJsonObject &s, const char *key)
{
    // A missing or non-integer key reads as 0.
    return s.value(QLatin1String(key)).toInt();
}

// Compares the fields of packet `type` in `st` with `s`; returns the first mismatch's name.
QString mismatch(int type, const AdvertisedState &st, const QJsonObject &s)
{
    // check returns the field name on failure and an empty string on success, so each later check
    // runs only while m is empty, and the first failure is the one reported.
    auto check = [](bool ok, const char *what) { return ok ? QString() : QString::fromLatin1(what); };
    QString m;
    switch (type) {
    case 0:
    case 8:
        m = check(st.countryCode() == s.value(QLatin1String("country")).toString(), "country");
        if (m.isEmpty())
            m = check(st.registrationNumber() == i(s, "reg_number"), "reg_number");
        break;
    case 1:
    case 9: {
        m = check(st.hardwareWord() == i(s, "hardware"), "hardware");
        if (m.isEmpty())
            m = check(st.firmwareWord() == i(s, "firmware"), "firmware");
        const int b = i(s, "status");
        if (m.isEmpty())
            m = check(st.statusBits() == ((b & 0x1D) | ((b & 0x02) << 4)), "status");
        if (m.isEmpty() && type == 1) {
            // The raw float is compared, not the truncated battery value.
            m = check(st.batteryStateRaw() == f(s, "battery"), "battery");
            if (m.isEmpty())
                m = check(st.limitSetIndex() == i(s, "limit_set"), "limit_set");
            if (m.isEmpty())
                m = check(st.raceFlags() == i(s, "race_flags"), "race_flags");
        }
        if (m.isEmpty() && type == 9)
            m = check(st.bootloaderWord() == i(s, "bootloader"), "bootloader");
        break;
    }
    case 2:
        m = check(st.energyUsed() == f(s, "energy_used") && st.energyRef() == f(s, "energy_ref")
                      && st.bootloaderWord() == i(s, "bootloader"),
                  "energy");
        break;
    case 3:
        m = check(st.voltage() == f(s, "voltage") && st.currentAvg() == f(s, "current_avg")
                      && st.calibrationNumber() == i(s, "cal_number")
                      && st.calibrationSubNumber() == i(s, "cal_sub"),
                  "electrical");
        break;
    case 4:
        m = check(st.capacityUsed() == f(s, "capacity_used")
                      && st.energyConsumption() == f(s, "energy_consumption"),
                  "consumption");
        break;
    case 7:
    case 14:  // the last name piece completes the name
        m = check(st.userName() == s.value(QLatin1String("user_name")).toString(), "user_name");
        break;
    case 10:
        m = check(st.maxSpeed() == f(s, "max_speed") && st.avgSpeed() == f(s, "avg_speed")
                      && st.temperature() == i(s, "temperature") && st.satellites() == i(s, "satellites"),
                  "motion");
        break;
    case 11:
        m = check(st.maxRpm() == static_cast<float>(s.value(QLatin1String("max_rpm")).toDouble())
                      && st.avgRpm() == static_cast<float>(s.value(QLatin1String("avg_rpm")).toDouble()),
                  "rotation");
        break;
    // Types 5, 6, 12 and 13 are name pieces that complete nothing, so they have no field to check.
    default:
        break;
    }
    return m;
}

} // namespace

class TestAdvRoundTrip : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everyPacketType();
    void corruptedPacketIsNoticed();

private:
    QList<Vector> m_vectors;
};

void TestAdvRoundTrip::initTestCase()
{
    m_vectors = loadVectors();
    // One vector for each packet type from 0 to 14.
    QCOMPARE(m_vectors.size(), 15);
}

void TestAdvRoundTrip::everyPacketType()
{
    AdvertisedState limiter;
    AdvertisedState fsr;
    for (int n = 0; n < m_vectors.size(); ++n) {
        const Vector &v = m_vectors[n];
        QCOMPARE(v.type, n);
        QCOMPARE(v.packet.size(), 12);
        // Types below 8 go to the limiter state and the rest to the FSR state, so each kind's name
        // pieces are assembled separately.
        AdvertisedState &st = v.type < 8 ? limiter : fsr;
        QVERIFY(st.parse(v.packet));
        const QString m = mismatch(v.type, st, v.state);
        QVERIFY2(m.isEmpty(), qPrintable(QStringLiteral("type %1: %2").arg(v.type).arg(m)));
    }
    // After all vectors, each state holds the last value of every field, including the derived
    // texts.
    QCOMPARE(limiter.userName(), QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"));
    QCOMPARE(limiter.settingsSetName(), QStringLiteral("7 (Rev Evaz RUS)"));
    QCOMPARE(limiter.raceStatus(), QStringLiteral("Limited"));
    QCOMPARE(limiter.aecStatus(), QStringLiteral("Enabled"));
    QCOMPARE(fsr.userName(), QStringLiteral("Fast Lou"));
    QCOMPARE(fsr.regNumber(), QStringLiteral("DE-501"));
}

void TestAdvRoundTrip::corruptedPacketIsNoticed()
{
    // Payload bytes each type uses; a flip of air byte j changes payload byte j and every
    // payload byte before j - 1, so it must be seen when one of those is used.
    const QList<QPair<int, int>> used = {{5, 10}, {1, 11}, {1, 10}, {1, 11}, {1, 8}, {0, 0}, {0, 0}, {1, 10},
                                         {5, 10}, {1, 7},  {1, 11}, {1, 8},  {0, 0}, {0, 0}, {0, 0}};
    int checked = 0;
    for (const Vector &v : std::as_const(m_vectors)) {
        const auto [first, last] = used[v.type];
        if (first == 0)
            continue;  // a name piece alone changes no field; FSR name too short to fill piece 3
        for (int byte = 1; byte < 12; ++byte) {
            // Air byte j changes payload byte j and every payload byte up to j - 2. For type 0,
            // which uses 5..10, bytes 1 to 4 are skipped and byte 11 counts, since it reaches down
            // to payload 9; when first is 1, every byte from 1 to 11 counts.
            const bool reaches = (byte >= first && byte <= last) || (byte - 2 >= first);
            if (!reaches)
                continue;
            QByteArray bad = v.packet;
            // Only the lowest bit is flipped.
            bad[byte] = static_cast<char>(bad[byte] ^ 0x01);
            // A fresh state for each flip, so no earlier packet can hold the expected value of the
            // field the corrupted packet sets.
            AdvertisedState st;
            // Type 7 only completes a name, so the untouched pieces of types 5 and 6 go first;
            // otherwise no name would be compared.
            if (v.type == 7) {
                QVERIFY(st.parse(m_vectors[5].packet));
                QVERIFY(st.parse(m_vectors[6].packet));
            }
            QVERIFY(st.parse(bad));
            QVERIFY2(!mismatch(v.type, st, v.state).isEmpty(),
                     qPrintable(QStringLiteral("type %1 byte %2").arg(v.type).arg(byte)));
            ++checked;
        }
    }
    // The table gives 11 flips for each of the eight types whose first byte is 1 and 7 each for
    // types 0 and 8, 102 in all.
    QVERIFY(checked > 80);
}

QTEST_GUILESS_MAIN(TestAdvRoundTrip)
#include "tst_advroundtrip.moc"
