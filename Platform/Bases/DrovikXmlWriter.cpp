/*
 * Builds an XML document in memory as a pugixml tree and saves it by way of a temporary file.
 * BeginElement pushes a node on a stack, WriteAttribute adds to the node on top and EndElement
 * pops it, so the nesting follows the order of calls. Nothing reaches the disk until Save, which
 * writes the tree as it stands and does not check that EndDocument was called.
 */
#include <pugixml.hpp>

#include <string>
#include <vector>

#include "FileIo.h"
#include "FileSys.h"
#include "System.h"
#include "Xml.h"

namespace Drovik {

namespace {

class StringWriter final : public pugi::xml_writer {
public:
    void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
    std::string text;
};

}  // namespace

struct DrovikXmlWriter::State {
    pugi::xml_document doc;
    std::vector<pugi::xml_node> open;  // elements begun and not yet ended, innermost last
};

DrovikXmlWriter::DrovikXmlWriter() : state_(std::make_unique<State>()) { BeginDocument(); }

DrovikXmlWriter::~DrovikXmlWriter() = default;

int DrovikXmlWriter::BeginDocument() {
    state_->doc.reset();
    // The stack holds handles to nodes of doc, which the reset has just freed, so both are emptied
    // together.
    state_->open.clear();
    pugi::xml_node decl = state_->doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "utf-8";
    return 1;
}

int DrovikXmlWriter::BeginElement(const wchar_t* name) {
    if (name == nullptr || *name == 0) return 0;
    pugi::xml_node parent;
    if (state_->open.empty()) {
        // The declaration is a child of doc too, but document_element looks only for element
        // nodes, so the first root is accepted.
        if (state_->doc.document_element()) return 0;  // one root element per document
        parent = state_->doc;
    } else {
        parent = state_->open.back();
    }
    pugi::xml_node node = parent.append_child(ToUtf8(name).c_str());
    if (!node) return 0;
    state_->open.push_back(node);
    return 1;
}

int DrovikXmlWriter::WriteAttribute(const wchar_t* name, int value) {
    return WriteAttribute(name, FromUtf8(std::to_string(value)));
}

int DrovikXmlWriter::WriteAttribute(const wchar_t* name, unsigned value) {
    return WriteAttribute(name, FromUtf8(std::to_string(value)));
}

int DrovikXmlWriter::WriteAttribute(const wchar_t* name, uint64_t value) {
    return WriteAttribute(name, FromUtf8(std::to_string(value)));
}

// The attribute goes to the innermost element still open, even when children came before: after
// begin a, begin b, end, it lands on a. The numeric overloads pass their decimal text through here
// and share these checks.
int DrovikXmlWriter::WriteAttribute(const wchar_t* name, const std::wstring& value) {
    if (state_->open.empty() || name == nullptr || *name == 0) return 0;
    pugi::xml_attribute attr = state_->open.back().append_attribute(ToUtf8(name).c_str());
    if (!attr) return 0;
    return attr.set_value(ToUtf8(value).c_str()) ? 1 : 0;
}

int DrovikXmlWriter::EndElement() {
    if (state_->open.empty()) return 0;
    state_->open.pop_back();
    return 1;
}

int DrovikXmlWriter::EndDocument() {
    const bool balanced = state_->open.empty();
    // Only the stack is cleared; elements left open stay in the tree, and the 0 returned is the
    // sign of a missing EndElement.
    state_->open.clear();
    return balanced ? 1 : 0;
}

int DrovikXmlWriter::Save(const std::wstring& path) {
    StringWriter text;
    state_->doc.save(text, "\t", pugi::format_default, pugi::encoding_utf8);
    const std::wstring temp = path + L".tmp";
    {
        // The inner block destroys file, and so closes it, before the rename: Windows does not
        // rename a file that is held open without sharing.
        FileIo file;
        if (!file.Open(temp, kAccessWrite, kShareNone, kCreateAlways)) return 0;
        const auto size = static_cast<uint32_t>(text.text.size());
        // The old document stays in place until the new one is complete on the device: a crash
        // before the rename leaves the old file and a stray temporary.
        if (file.Write(text.text.data(), size) != size || !file.Flush()) {
            // The file is still open on this path and has to be closed before it can be deleted
            // under the same sharing rule.
            file.Close();
            FileSys::DeleteFile(temp);
            return 0;
        }
    }
    if (!FileSys::RenameFile(temp, path)) {
        FileSys::DeleteFile(temp);
        return 0;
    }
    return 1;
}

}  // namespace Drovik
