/*
 * Answers from the live window list on each call and keeps no list of its own, so a document
 * counts as open just while its window is listed.
 */
#include "app/AppServices.h"

#include "app/AppWindows.h"
#include "document/TavrinDocument.h"
#include "window/EditorWindowController.h"

namespace tavrin::app {

std::vector<std::shared_ptr<document::TavrinDocument>> AppOpenDocuments::openDocuments() const {
    std::vector<std::shared_ptr<document::TavrinDocument>> documents;
    for (auto* controller : windows_.windows()) documents.push_back(controller->tavrinDocument());
    return documents;
}

std::shared_ptr<document::TavrinDocument> AppOpenDocuments::openDocument(
    const std::filesystem::path& url) {
    // Both sides are made absolute and normalised as text, so "/a/./b/../c.txt" matches
    // "/a/c.txt"; symbolic links are not resolved, so a linked path differs.
    const std::filesystem::path wanted = std::filesystem::absolute(url).lexically_normal();
    for (auto* controller : windows_.windows()) {
        const auto& document = controller->tavrinDocument();
        if (std::filesystem::absolute(document->url()).lexically_normal() == wanted)
            return document;
    }
    return nullptr;
}

void AppOpenDocuments::documentEdited(document::TavrinDocument& document) {
    for (auto* controller : windows_.windows()) {
        if (controller->tavrinDocument().get() == &document) controller->documentDidChange();
    }
}

}  // namespace tavrin::app
