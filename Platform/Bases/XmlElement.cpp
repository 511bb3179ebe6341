/*
 * Walks a parsed pugixml tree through XmlElement, which carries raw node and attribute pointers as
 * void*. Each method rebuilds a pugixml handle from the stored pointer, does its step and converts
 * names and values between wide strings and UTF-8. A missing node becomes a null pointer, so calls
 * can be chained and the result tested once at the end. Attribute iteration keeps its position in
 * the element itself, so NextAttribute yields nothing until GetFirstAttribute has succeeded.
 */
#include <pugixml.hpp>

#include "System.h"
#include "Xml.h"

namespace Drovik {

namespace {

pugi::xml_node NodeOf(const XmlElement& e) { return pugi::xml_node(static_cast<pugi::xml_node_struct*>(e.node_)); }

XmlElement ElementOf(pugi::xml_node node) {
    XmlElement e;
    e.node_ = node.internal_object();
    return e;
}

// The next sibling (or the node itself when `self`) that is an element.
pugi::xml_node SkipToElement(pugi::xml_node node) {
    while (node && node.type() != pugi::node_element) node = node.next_sibling();
    return node;
}

}  // namespace

bool XmlElement::GetName(std::wstring& name) const {
    pugi::xml_node node = NodeOf(*this);
    if (!node || *node.name() == 0) return false;
    name = FromUtf8(node.name());
    return true;
}

XmlElement XmlElement::GetElement(const wchar_t* name) const {
    pugi::xml_node node = NodeOf(*this);
    if (!node || name == nullptr) return XmlElement();
    return ElementOf(node.child(ToUtf8(name).c_str()));
}

XmlElement XmlElement::ChildElement() const {
    pugi::xml_node node = NodeOf(*this);
    if (!node) return XmlElement();
    // The first child may be text or a comment: for <a><!--x--><b/></a> this steps on to b.
    return ElementOf(SkipToElement(node.first_child()));
}

XmlElement XmlElement::NextElement() const {
    pugi::xml_node node = NodeOf(*this);
    if (!node) return XmlElement();
    return ElementOf(SkipToElement(node.next_sibling()));
}

bool XmlElement::GetAttribute(const wchar_t* name, std::wstring& value) const {
    pugi::xml_node node = NodeOf(*this);
    if (!node || name == nullptr) return false;
    pugi::xml_attribute attr = node.attribute(ToUtf8(name).c_str());
    // An attribute that is present but empty still returns true with an empty value; a missing one
    // leaves value unchanged.
    if (!attr) return false;
    value = FromUtf8(attr.value());
    return true;
}

bool XmlElement::GetFirstAttribute(std::wstring& name, std::wstring& value) {
    pugi::xml_node node = NodeOf(*this);
    // Clearing the cursor first ensures that a failed start cannot leave NextAttribute running on
    // from an earlier iteration.
    attribute_ = nullptr;
    if (!node) return false;
    pugi::xml_attribute attr = node.first_attribute();
    if (!attr) return false;
    attribute_ = attr.internal_object();
    name = FromUtf8(attr.name());
    value = FromUtf8(attr.value());
    return true;
}

bool XmlElement::NextAttribute(std::wstring& name, std::wstring& value) {
    if (attribute_ == nullptr) return false;
    pugi::xml_attribute attr = pugi::xml_attribute(static_cast<pugi::xml_attribute_struct*>(attribute_)).next_attribute();
    // Stored before the test, so passing the last attribute nulls the cursor and further calls
    // keep returning false.
    attribute_ = attr.internal_object();
    if (!attr) return false;
    name = FromUtf8(attr.name());
    value = FromUtf8(attr.value());
    return true;
}

}  // namespace Drovik
