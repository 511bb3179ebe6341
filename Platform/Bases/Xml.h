// XML documents: XmlReader/XmlWriter are the element and attribute operations, DrovikXmlReader and
// DrovikXmlWriter the document reader and writer (pugixml underneath, UTF-8 files).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Drovik {

// A position in a loaded document; invalid (IsValid false) when nothing is there. Valid as long as
// its reader lives.
class XmlElement {
public:
    XmlElement() = default;
    bool IsValid() const { return node_ != nullptr; }
    // False when the element has no name.
    bool GetName(std::wstring& name) const;
    XmlElement GetElement(const wchar_t* name) const;  // first child element of that name
    XmlElement ChildElement() const;                   // first child element
    XmlElement NextElement() const;                    // next sibling element
    // Attribute value by name; false when the attribute is missing.
    bool GetAttribute(const wchar_t* name, std::wstring& value) const;
    // Attribute iteration: first / next attribute's name and value; false at the end.
    bool GetFirstAttribute(std::wstring& name, std::wstring& value);
    bool NextAttribute(std::wstring& name, std::wstring& value);

    void* node_ = nullptr;       // pugixml node
    void* attribute_ = nullptr;  // attribute iteration cursor
};

class XmlReader {
public:
    virtual ~XmlReader() = default;
    virtual int Load(const std::wstring& path) = 0;  // non-zero on success
    virtual XmlElement GetRootElement() = 0;
};

class XmlWriter {
public:
    virtual ~XmlWriter() = default;
    virtual int BeginDocument() = 0;
    virtual int BeginElement(const wchar_t* name) = 0;  // non-zero on success
    virtual int WriteAttribute(const wchar_t* name, int value) = 0;
    virtual int WriteAttribute(const wchar_t* name, unsigned value) = 0;
    virtual int WriteAttribute(const wchar_t* name, uint64_t value) = 0;
    virtual int WriteAttribute(const wchar_t* name, const std::wstring& value) = 0;
    virtual int EndElement() = 0;
    virtual int EndDocument() = 0;
    // Writes the document. The old file is replaced atomically: the text goes to a temporary file
    // beside it, is flushed, and is renamed over the old one. Non-zero on success.
    virtual int Save(const std::wstring& path) = 0;
};

class DrovikXmlReader : public XmlReader {
public:
    DrovikXmlReader();
    ~DrovikXmlReader() override;
    int Load(const std::wstring& path) override;
    XmlElement GetRootElement() override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

class DrovikXmlWriter : public XmlWriter {
public:
    DrovikXmlWriter();
    ~DrovikXmlWriter() override;
    int BeginDocument() override;
    int BeginElement(const wchar_t* name) override;
    int WriteAttribute(const wchar_t* name, int value) override;
    int WriteAttribute(const wchar_t* name, unsigned value) override;
    int WriteAttribute(const wchar_t* name, uint64_t value) override;
    int WriteAttribute(const wchar_t* name, const std::wstring& value) override;
    int EndElement() override;
    int EndDocument() override;
    int Save(const std::wstring& path) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace Drovik
