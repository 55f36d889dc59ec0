/*
 * Gives comparison tests a fixture that turns files in the test folder and open documents into
 * comparison inputs. A test writes a file, passes its path with the left document to make a
 * request, and gets the built inputs back; a right document is optional and takes the place of the
 * file's bytes.
 */
#pragma once
// Real documents and files for the comparison tests.

#include <string>
#include <vector>

#include "compare/CompareComputation.h"
#include "compare/CompareDocument.h"
#include "compare/CompareInputs.h"
#include "document/DocumentTestSupport.h"

namespace tavrin::compare::testing {

class CompareTest : public document::testing::DocumentTest {
protected:
    // A file in the test folder.
    fs::path file(std::string_view name, std::string_view bytes) {
        const fs::path path = dir / name;
        test::writeFile(path, bytes);
        return path;
    }

    CompareRequest request(const document::TavrinDocument& left, const fs::path& rightURL,
                           const document::TavrinDocument* right = nullptr) {
        // The left text is captured here, so later edits to the document do not reach this
        // request.
        CompareRequest r{captureDocument(left), rightURL, std::nullopt};
        if (right) r.rightDocument = captureDocument(*right);
        return r;
    }

    Inputs inputsFor(const document::TavrinDocument& left, const fs::path& rightURL,
                     const document::TavrinDocument* right = nullptr) {
        auto built = buildInputs(request(left, rightURL, right));
        EXPECT_TRUE(built.has_value());
        // A failed build is reported but the test goes on with empty inputs. Tests that expect
        // failure call buildInputs themselves.
        return built ? std::move(*built) : Inputs{};
    }

    // The pointer is followed unchecked, so it must not be null.
    static std::vector<ByteRange> ranges(const std::shared_ptr<const LineRanges>& r) {
        return r->toVector();
    }
    static std::string str(const std::vector<uint8_t>& bytes) {
        return {bytes.begin(), bytes.end()};
    }
};

}  // namespace tavrin::compare::testing
