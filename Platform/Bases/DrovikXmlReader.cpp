/*
 * Reads a whole XML file into memory, parses it with pugixml and hands out the root as a raw node
 * handle. Each Load discards the previous document first, so elements taken from it must not be
 * used after another Load or after the reader is destroyed.
 */
#include <pugixml.hpp>

#include <vector>

#include "FileIo.h"
#include "Xml.h"

namespace Drovik {

namespace {
// Larger files are not documents of this system; refusing them keeps a damaged file from
// costing unbounded memory.
constexpr int64_t kMaxDocumentBytes = 64ll * 1024 * 1024;
}  // namespace

struct DrovikXmlReader::State {
    pugi::xml_document doc;
    bool loaded = false;
};

DrovikXmlReader::DrovikXmlReader() : state_(std::make_unique<State>()) {}

DrovikXmlReader::~DrovikXmlReader() = default;

int DrovikXmlReader::Load(const std::wstring& path) {
    state_->doc.reset();
    state_->loaded = false;
    FileIo file;
    if (!file.Open(path, kAccessRead, kShareReadWrite, kOpenExisting)) return 0;
    const int64_t size = file.GetFileSize();
    // Also catches the -1 of a failed size query, and the upper limit keeps the casts to uint32_t
    // below lossless.
    if (size <= 0 || size > kMaxDocumentBytes) return 0;
    std::vector<char> text(static_cast<size_t>(size));
    if (file.Read(text.data(), static_cast<uint32_t>(size)) != static_cast<uint32_t>(size)) return 0;
    file.Close();
    pugi::xml_parse_result result =
        state_->doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto);
    if (!result || !state_->doc.document_element()) {
        // A failed parse can leave a partial tree behind; it is dropped here.
        state_->doc.reset();
        return 0;
    }
    state_->loaded = true;
    return 1;
}

XmlElement DrovikXmlReader::GetRootElement() {
    XmlElement e;
    if (state_->loaded) e.node_ = state_->doc.document_element().internal_object();
    return e;
}

}  // namespace Drovik
