// The record scanner built for AVX2 (see RecordScanKernel.h).
#include "csv/RecordScanKernel.h"

namespace tavrin::csv {

void scanRecordsAVX2(const uint8_t* data, size_t size, int64_t base, CSVRecordScanState& st,
                     int64_t& recordStart, CSVRecordIndex::Batch& batch) {
    scanRecordsKernel(data, size, base, st, recordStart, batch);
}

}  // namespace tavrin::csv
