// What forgetting a line changes outside the continuity records: the thread memory vault loses
// every note that quotes it, every thread archive chunk whose messages quote it is built again
// without them, and every thread summary (the long one and the index line) loses the sentences
// that quote it. The messages themselves are never changed.
//
// Guarantees: nothing is written here; the caller writes the returned keys in the same batch as
// the records, so that a failure leaves every key as it was. A vault or thread archive that cannot
// be read fails the whole forget (it is never replaced by a version made without it).
#pragma once

#include <cstdint>

#include "memory/forgotten_lines.h"
#include "memory/profile_archive.h"
#include "runtime/status.h"

namespace ivra {
class Services;
}

namespace ivra::memory {

Result<ArchiveWrites> forgetLinesOutsideRecords(Services& services, const ForgottenLines& forgotten, int64_t now);

}  // namespace ivra::memory
