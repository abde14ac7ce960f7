// The advertisement decoder: what any device in radio range may send as manufacturer data.
//
// Input: a run of advertisements, each one length byte n and then n bytes of manufacturer data
// (the last one takes what is left), decoded one after the other into one advertised state,
// as a list row decodes the reports of one device. After each, every getter and text the
// lists show is taken. Checked besides the sanitizers:
//   - deviceKind() names a device exactly when the decoder takes the packet;
//   - a packet the decoder takes scrambles back to the bytes received;
//   - the user name is read from at most its 32 bytes, the registration text from the
//     country code's 4 bytes and the number.
#include "advertisedstate.h"

#include <QBluetoothAddress>
#include <QBluetoothDeviceInfo>
#include <QByteArray>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// The device's side of the scrambling (the peer's encoder in C++), for the round trip.
QByteArray scramble(const std::array<std::uint8_t, 12>& clear)
{
    std::array<std::uint8_t, 12> r{};
    r[0] = clear[0];
    const std::uint8_t k = advTypeTable[clear[0] & 0x1F];
    std::uint8_t tail = 0;
    for (std::size_t i = 11; i >= 1; --i) {
        r[i] = static_cast<std::uint8_t>(k ^ clear[i] ^ tail);
        if (i + 1 < 12)
            tail = static_cast<std::uint8_t>(tail ^ r[i + 1]);
    }
    return QByteArray(reinterpret_cast<const char*>(r.data()), 12);
}

// A broken property: said on standard error, then the fuzzer's crash.
void check(bool condition, const char* what)
{
    if (condition)
        return;
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

#define ZYR_FUZZ_CHECK(condition) check((condition), #condition)

void readEverything(const AdvertisedState& state)
{
    // At most one UTF-16 unit per byte read (an invalid byte reads as one U+FFFD).
    ZYR_FUZZ_CHECK(state.userName().size() <= static_cast<qsizetype>(AdvertisedState::kNameSize));
    ZYR_FUZZ_CHECK(state.countryCode().size() <= 4);
    ZYR_FUZZ_CHECK(state.regNumber().size() <= 4 + 1 + 5 || state.registrationNumber() == 0);
    (void)state.hardwareVersion();
    (void)state.firmwareVersion();
    (void)state.advertisedBootloaderVersion();
    ZYR_FUZZ_CHECK(state.versionWords().size() == 6);
    (void)state.batteryState();
    (void)state.raceStatus();
    (void)state.wiringCheck();
    (void)state.selfTest();
    (void)state.aecStatus();
    (void)state.settingsSetName();
    (void)state.isRacing();
    (void)state.isLimitedOrError();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    AdvertisedState state;
    const QBluetoothAddress address(QStringLiteral("C0:FF:EE:00:00:01"));
    std::size_t at = 0;
    while (at < size) {
        const std::size_t wanted = data[at++];
        const std::size_t length = std::min(wanted, size - at);
        const QByteArray packet(reinterpret_cast<const char*>(data + at), static_cast<qsizetype>(length));
        at += length;

        // A new information per advertisement, as the scanner makes it (a second
        // setManufacturerData would add to the first, not replace it).
        QBluetoothDeviceInfo info(address, QStringLiteral("ZYR-FUZZ"), 0);
        info.setManufacturerData(kZyrCompanyId, packet);
        const int kind = deviceKind(info);
        const auto clear = descrambleAdvertisement(packet);
        const bool taken = state.parse(packet);
        ZYR_FUZZ_CHECK(taken == clear.has_value());
        ZYR_FUZZ_CHECK((kind != 0) == taken);
        if (clear) {
            ZYR_FUZZ_CHECK(kind == ((*clear)[0] <= kAdvLastLimiterType ? 1 : 2));
            ZYR_FUZZ_CHECK(scramble(*clear) == packet.left(12));
        }
        readEverything(state);
    }
    return 0;
}
