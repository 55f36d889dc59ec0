#pragma once
// A document in memory with its complete record index.

#include <memory>
#include <string>

#include "csv/ByteSource.h"
#include "csv/CSVRecordIndex.h"

namespace tavrin::csv::test {

struct Table {
    explicit Table(std::string doc, CSVDelimiter delimiter = CSVDelimiter::comma())
        : source(doc), index(std::make_shared<CSVRecordIndex>(delimiter)) {
        index->setTotalBytes(source.totalLength());
        index->scan(source, {});
    }
    MemoryByteSource source;
    std::shared_ptr<CSVRecordIndex> index;
};

}  // namespace tavrin::csv::test
