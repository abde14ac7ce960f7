/*
 * Base table model for a device list. Scanner reports arrive queued, pass the company, name and
 * kind test, and either refresh a listed row or append one holding a shared LimiterDevice, reused
 * from m_dropped when a tab still holds it. A one-second timer counts each address down in
 * m_aging: silent rows turn grey, disabled and sorted last, then are removed, and a removed device
 * that someone else still owns is parked as a weak pointer. Subclasses supply cell text and
 * decoration through displayData and decorationData.
 */
#include "advertiseddevicelistmodel.h"

#include "advertisedstate.h"
#include "bluetoothdevicediscoveryagent_uwp.h"
#include "bluetoothdiscovery.h"
#include "limiterdevice.h"

#include <QColor>

#include <algorithm>
#include <array>

// The scanner forgets a silent address by the same rule as the lists drop its row.
static_assert(static_cast<int>(AdvertisedDeviceListModel::lifetimeTicks) * AdvertisedDeviceListModel::agingIntervalMs
              == BluetoothDeviceDiscoveryAgent_UWP::kForgetAfterMs);

namespace {
// A report is accepted only when its name starts with one of these, matched with case.
const std::array<QString, 3> kNamePrefixes = {QStringLiteral("ZYR"), QStringLiteral("PXKD"),
                                              QStringLiteral("ZIV")};
} // namespace

AdvertisedDeviceListModel::AdvertisedDeviceListModel(int kind, BluetoothDiscovery *discovery, QObject *parent)
    : QAbstractTableModel(parent)
    , m_kind(kind)
{
    // Without a discovery source the list fills only through direct calls to the slots. The
    // connections are queued, so reports are handled later through this model's event loop.
    if (discovery) {
        connect(discovery, &BluetoothDiscovery::deviceDiscovered, this,
                &AdvertisedDeviceListModel::onDeviceDiscovered, Qt::QueuedConnection);
        connect(discovery, &BluetoothDiscovery::deviceUpdated, this,
                &AdvertisedDeviceListModel::onDeviceUpdated, Qt::QueuedConnection);
    }
    connect(&m_agingTimer, &QTimer::timeout, this, &AdvertisedDeviceListModel::onAgingTick);
    // One tick a second: 300 ticks of life make 300 seconds, the span the static_assert ties to
    // the scanner forgetting an address.
    m_agingTimer.start(agingIntervalMs);
}

AdvertisedDeviceListModel::~AdvertisedDeviceListModel()
{
    // Only listed rows are disconnected; devices parked in m_dropped are left alone.
    for (const auto &device : m_devices)
        device->disconnectDevice();
    m_devices.clear();
}

std::shared_ptr<LimiterDevice> AdvertisedDeviceListModel::findDevice(const QString &address) const
{
    for (const auto &device : m_devices)
        if (device->address() == address)
            return device;
    return {};
}

int AdvertisedDeviceListModel::rowOf(const QString &address) const
{
    // Linear search by address text; -1 when no row has it.
    for (std::size_t row = 0; row < m_devices.size(); ++row)
        if (m_devices[row]->address() == address)
            return static_cast<int>(row);
    return -1;
}

bool AdvertisedDeviceListModel::accepts(const QBluetoothDeviceInfo &info) const
{
    // Company first, then name prefix, then deviceKind, which reads the same company's data: a
    // matching name that advertises another kind is rejected by this list.
    if (!info.manufacturerIds().contains(companyId))
        return false;
    const QString name = info.name();
    const bool named = std::any_of(kNamePrefixes.begin(), kNamePrefixes.end(), [&](const QString &prefix) {
        return name.startsWith(prefix, Qt::CaseSensitive);
    });
    return named && deviceKind(info) == m_kind;
}

void AdvertisedDeviceListModel::onDeviceDiscovered(const QBluetoothDeviceInfo &info)
{
    if (!accepts(info))
        return;
    const QString address = LimiterDevice::addressString(info);
    const int row = rowOf(address);
    // An address already listed is treated as a fresh report with full decoding.
    if (row >= 0) {
        heard(row, info, true);
        return;
    }
    // A device that a tab still holds comes back as that same object: a second one would
    // open a second link to the device.
    std::shared_ptr<LimiterDevice> device;
    if (const auto dropped = m_dropped.find(address); dropped != m_dropped.end()) {
        // lock() is empty once the last outside owner has let go; the entry is erased either way,
        // so a later report never finds it again.
        device = dropped->second.lock();
        m_dropped.erase(dropped);
    }
    // Rows are always appended; a new row stays after any stale rows until the next sortStaleLast
    // moves those behind it.
    const int last = static_cast<int>(m_devices.size());
    beginInsertRows(QModelIndex(), last, last);
    if (device) {
        device->setDeviceInfo(info);
        device->setStale(false);
        device->parseAdvertisement();
        m_devices.push_back(std::move(device));
    } else {
        // A new device shows its advertised state from its next report on.
        m_devices.push_back(std::make_shared<LimiterDevice>(info));
    }
    endInsertRows();
    // Heard once is heard: a device that falls silent now greys and goes like any other.
    m_aging[address] = lifetimeTicks;
}

void AdvertisedDeviceListModel::onDeviceUpdated(const QBluetoothDeviceInfo &info,
                                                QBluetoothDeviceInfo::Fields updatedFields)
{
    const int row = rowOf(LimiterDevice::addressString(info));
    // An unlisted address is retried as a discovery when it carries the company id, and
    // onDeviceDiscovered then runs the whole accepts test. A listed device is not tested again.
    if (row < 0) {
        if (info.manufacturerIds().contains(companyId))
            onDeviceDiscovered(info);
        return;
    }
    // Decoded only when the manufacturer data changed; otherwise only the info and the row's life
    // are renewed.
    heard(row, info, updatedFields.testFlag(QBluetoothDeviceInfo::Field::ManufacturerData));
}

void AdvertisedDeviceListModel::heard(int row, const QBluetoothDeviceInfo &info, bool decode)
{
    LimiterDevice &device = *m_devices[static_cast<std::size_t>(row)];
    device.setDeviceInfo(info);
    m_aging[device.address()] = lifetimeTicks;
    // A row made fresh here keeps its place, possibly among stale rows, until the next
    // sortStaleLast partitions again.
    if (device.isStale())
        device.setStale(false);
    if (decode)
        device.parseAdvertisement();
    rowChanged(row);
}

void AdvertisedDeviceListModel::onAgingTick()
{
    // Parked entries whose device no longer exists are forgotten first.
    std::erase_if(m_dropped, [](const auto &entry) { return entry.second.expired(); });
    for (auto it = m_aging.begin(); it != m_aging.end();) {
        // Counts down from 300: after 60 silent ticks left is 240 and the row greys; after 300 it
        // reaches 0 and the row goes.
        const qint64 left = --it->second;
        if (left <= static_cast<qint64>(removeTicks)) {
            const int row = rowOf(it->first);
            if (row >= 0) {
                beginRemoveRows(QModelIndex(), row, row);
                const auto removed = m_devices.begin() + row;
                // More owners than the list's own reference means a tab still holds the device:
                // the address is parked as a weak pointer so a later report revives the same
                // object.
                if (removed->use_count() > 1)
                    m_dropped[it->first] = *removed;
                m_devices.erase(removed);
                endRemoveRows();
            }
            // The aging entry goes even when no row matched, so the address starts again at 300 if
            // heard later.
            it = m_aging.erase(it);
            continue;
        }
        if (left <= static_cast<qint64>(staleTicks)) {
            const int row = rowOf(it->first);
            if (row >= 0) {
                // While left stays between 1 and 240, each tick marks the row stale again and
                // reports every cell changed, since the sort may have moved any row.
                m_devices[static_cast<std::size_t>(row)]->setStale(true);
                sortStaleLast();
                if (!m_devices.empty())
                    emit dataChanged(index(0, 0),
                                     index(static_cast<int>(m_devices.size()) - 1, columnCount() - 1));
            }
        }
        ++it;
    }
}

void AdvertisedDeviceListModel::sortStaleLast()
{
    const auto fresh = [](const std::shared_ptr<LimiterDevice> &d) { return !d->isStale(); };
    // Already fresh-first, so no layout signals are sent.
    if (std::is_partitioned(m_devices.begin(), m_devices.end(), fresh))
        return;

    // Rows move: views, selections and proxies must follow their devices, not the row numbers.
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // Each persistent index is tied to its device pointer before the rows move.
    const QModelIndexList before = persistentIndexList();
    std::vector<const LimiterDevice *> devicesBefore;
    devicesBefore.reserve(static_cast<std::size_t>(before.size()));
    for (const QModelIndex &i : before)
        devicesBefore.push_back(m_devices[static_cast<std::size_t>(i.row())].get());

    // Stable: fresh and stale rows keep their relative order. Example: rows A (stale), B, C become
    // B, C, A, and an index held on A at row 0 moves to row 2 in the same column.
    std::stable_partition(m_devices.begin(), m_devices.end(), fresh);

    QModelIndexList after;
    after.reserve(before.size());
    for (qsizetype n = 0; n < before.size(); ++n) {
        const auto found = std::find_if(m_devices.begin(), m_devices.end(), [&](const auto &d) {
            return d.get() == devicesBefore[static_cast<std::size_t>(n)];
        });
        after.append(index(static_cast<int>(found - m_devices.begin()), before[n].column()));
    }
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void AdvertisedDeviceListModel::rowChanged(int row)
{
    emit dataChanged(index(row, 0), index(row, columnCount() - 1));
}

QModelIndex AdvertisedDeviceListModel::index(int row, int column, const QModelIndex &parent) const
{
    // A flat table: cells have no children, so views and proxies never descend into them.
    if (!hasIndex(row, column, parent))
        return {};
    return createIndex(row, column);
}

QModelIndex AdvertisedDeviceListModel::parent(const QModelIndex &) const
{
    return {};
}

int AdvertisedDeviceListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_devices.size());
}

QVariant AdvertisedDeviceListModel::data(const QModelIndex &index, int role) const
{
    // Any out-of-range index yields an empty value instead of reading m_devices.
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount() || index.column() < 0
        || index.column() >= columnCount())
        return {};
    const LimiterDevice &device = *m_devices[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return displayData(device, index.column());
    case Qt::DecorationRole:
        return decorationData(device, index.column());
    case Qt::BackgroundRole:
        // Stale rows are painted grey; fresh rows keep the view's own background.
        return device.isStale() ? QVariant(QColor(Qt::gray)) : QVariant();
    default:
        return {};
    }
}

Qt::ItemFlags AdvertisedDeviceListModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    const Qt::ItemFlags defaults = QAbstractTableModel::flags(index);
    // Stale rows lose ItemIsEnabled, so views show them disabled; the row bound keeps an
    // out-of-range index from reading past m_devices.
    if (index.row() < rowCount() && m_devices[static_cast<std::size_t>(index.row())]->isStale())
        return defaults & ~Qt::ItemIsEnabled;
    return defaults;
}

QVariant AdvertisedDeviceListModel::raceStatusColour(const LimiterDevice &device)
{
    const AdvertisedState &adv = device.advertised();
    // Race flags 0x03 give yellow, 0x01 green, 0x02 red and 0x00 no colour.
    if (adv.isRacing())
        return QColor(adv.isLimitedOrError() ? Qt::yellow : Qt::green);
    if (adv.isLimitedOrError())
        return QColor(Qt::red);
    return {};
}
