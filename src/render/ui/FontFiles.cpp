/*
 * Resolves Qt fonts to file paths through fontconfig and asks the kernel to cache those files. The
 * read-ahead task runs the lookup, and the lookup passes through the once-only configuration load,
 * so callers need no set order of calls. The atomic flag stands beside the once flag so that the
 * state can be polled without waiting for a load under way.
 */
#include "render/ui/FontFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "platform/Ahead.h"

namespace tavrin::render {

namespace {

std::once_flag fontConfigurationOnce;
std::atomic<bool> fontConfigurationDone{false};

// fontconfig's weight for a CSS-style weight (Qt's QFont::Weight values).
int fontconfigWeight(int weight) {
    // 400 becomes 80 and 700 becomes 200 on fontconfig's scale.
    return static_cast<int>(FcWeightFromOpenTypeDouble(static_cast<double>(weight)));
}

struct PatternDeleter {
    void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
using Pattern = std::unique_ptr<FcPattern, PatternDeleter>;

}  // namespace

void loadFontConfiguration() {
    std::call_once(fontConfigurationOnce, [] {
        FcInit();
        // Set after FcInit returns, so true means the load has ended.
        fontConfigurationDone = true;
    });
}

bool fontConfigurationLoaded() {
    return fontConfigurationDone.load();
}

std::vector<std::string> fontFilesFor(const std::vector<QFont>& fonts) {
    // The matches below would otherwise load the configuration themselves,
    // beside a load under way.
    loadFontConfiguration();
    std::vector<std::string> files;
    for (const QFont& font : fonts) {
        Pattern pattern(FcPatternCreate());
        if (!pattern) continue;
        // Families are added in order of preference; a font without a list gives its single
        // family.
        for (const QString& family :
             font.families().isEmpty() ? QStringList{font.family()} : font.families()) {
            const QByteArray name = family.toUtf8();
            FcPatternAddString(pattern.get(), FC_FAMILY,
                               reinterpret_cast<const FcChar8*>(name.constData()));
        }
        FcPatternAddInteger(pattern.get(), FC_WEIGHT, fontconfigWeight(font.weight()));
        FcPatternAddInteger(pattern.get(), FC_SLANT,
                            font.style() == QFont::StyleNormal ? FC_SLANT_ROMAN : FC_SLANT_ITALIC);
        // Matching needs both substitutions first: the configuration's rules, then defaults for
        // what is still unset.
        if (!FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern)) continue;
        FcDefaultSubstitute(pattern.get());
        FcResult result = FcResultNoMatch;
        const Pattern match(FcFontMatch(nullptr, pattern.get(), &result));
        FcChar8* file = nullptr;
        if (!match || FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch || !file)
            continue;
        // Copied because the string belongs to the match, which is freed at the end of this pass.
        std::string path(reinterpret_cast<const char*>(file));
        // Two fonts, such as two weights of one family, may resolve to the same file.
        if (std::find(files.begin(), files.end(), path) == files.end())
            files.push_back(std::move(path));
    }
    return files;
}

void readFontFilesAhead(std::vector<QFont> fonts) {
    platform::readAhead([fonts = std::move(fonts)] {
        for (const std::string& path : fontFilesFor(fonts)) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            // A hint: the kernel reads the file in the background.
            (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
            ::close(fd);
        }
    });
}

}  // namespace tavrin::render
