// Input: the text of a recovery journal, for parseJournal. An accepted journal must hold
// only what recovery can act on (a kind, a safe path, fewer entries than the limit), and the
// entries written out again the way the transaction writes them must read back the same.
#include "updater/installtransaction.h"
#include "update/core/updatecore.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool sameEntries(const std::vector<zyr::updater::JournalEntry>& a, const std::vector<zyr::updater::JournalEntry>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].replaced != b[i].replaced || a[i].folder != b[i].folder || a[i].path != b[i].path
            || a[i].sha256 != b[i].sha256 || a[i].size != b[i].size || a[i].foldersUnlisted != b[i].foldersUnlisted)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<zyr::updater::JournalEntry> entries;
    try {
        entries = zyr::updater::parseJournal(text);
    } catch (const std::exception&) {
        return 0;
    }
    if (entries.empty() || entries.size() >= zyr::updater::kMaxJournalEntries)
        std::abort();
    std::string again(entries.front().foldersUnlisted ? std::string_view() : zyr::updater::kJournalFoldersHeader);
    for (const zyr::updater::JournalEntry& entry : entries) {
        if (entry.path != "ZYRUpdate.manifest" && !zyr::update::isSafeRelativePath(entry.path))
            std::abort();
        // The fields the transaction would have written, the hash field as read.
        if (entry.sha256.find('\n') != std::string::npos || entry.sha256.find('\t') != std::string::npos)
            std::abort();
        again += std::string(entry.folder ? "F" : entry.replaced ? "R" : "D") + "\t" + std::to_string(entry.size) + "\t" + entry.sha256 + "\t"
            + entry.path + "\n";
    }
    if (!sameEntries(zyr::updater::parseJournal(again), entries))
        std::abort();
    return 0;
}
