// The support library's XML reader: a parser hands a stream to a document
// handler, which builds a Document of Nodes; a node gives its first child
// of a name, its next sibling of the same name and its attributes.
//
//   auto handler = Fennix::Xml::CreateXMLDocumentHandler();
//   Fennix::Xml::CreateXMLParser()->ParseFile(path, handler.get());  // XMLParseException
//   auto root = handler->GetDocument()->GetRootElement();
//   for (auto t = root->GetFirstChild("Table"); t; t = t->GetNextSibling()) {
//     std::string name;
//     if (t->GetAttribute("name", &name)) ...
//   }
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/fennix/object.h"

namespace Fennix::Xml {

class Node : public ObjectImpl {
 public:
  const std::string& GetName() const { return name_; }
  // The element's own text, its character data joined.
  const std::string& GetText() const { return text_; }
  // The first child element named name; null when there is none.
  Ref<Node> GetFirstChild(std::string_view name) const;
  // The next sibling element with this element's name; null after the last.
  Ref<Node> GetNextSibling() const { return next_; }
  const std::vector<Ref<Node>>& GetChildren() const { return children_; }
  // Whether the attribute is present; its value in *value when it is.
  bool GetAttribute(std::string_view name, std::string* value) const;
  // The attribute's value, empty when absent.
  std::string GetAttribute(std::string_view name) const;

 private:
  friend class DocumentBuilder;
  std::string name_, text_;
  std::vector<std::pair<std::string, std::string>> attrs_;
  std::vector<Ref<Node>> children_;
  Ref<Node> next_;  // forward only: no cycle of references
};

class Document : public ObjectImpl {
 public:
  Ref<Node> GetRootElement() const { return root_; }

 private:
  friend class DocumentBuilder;
  Ref<Node> root_;
};

// Receives what the parser reads and builds the document.
class XMLDocumentHandler : public ObjectImpl {
 public:
  virtual void StartElement(const std::string& name, std::vector<std::pair<std::string, std::string>> attrs) = 0;
  virtual void EndElement() = 0;
  virtual void Characters(std::string_view text) = 0;
  // The document read so far; its root is null before the first element.
  virtual Ref<Document> GetDocument() const = 0;
};
Ref<XMLDocumentHandler> CreateXMLDocumentHandler();

class XMLParser : public ObjectImpl {
 public:
  // Inputs larger than this are refused.
  static constexpr size_t kMaxInput = 64 << 20;
  // XMLParseException with the line of the fault on malformed XML; a file
  // that cannot be read raises FileIOException. No network access, no
  // external entities, no expansion of entities declared in the text.
  virtual void ParseFile(const std::string& path, XMLDocumentHandler* handler) = 0;
  virtual void ParseString(std::string_view text, XMLDocumentHandler* handler) = 0;
};
Ref<XMLParser> CreateXMLParser();

// Whether text is a valid xsd:anyURI: a URI reference once spaces and
// characters outside ASCII are escaped, with every "%" followed by two hex
// digits, no control characters, and a scheme, when present, of a letter
// followed by letters, digits, "+", "-" or ".".
bool ValidateAnyURI(std::string_view text);

}  // namespace Fennix::Xml
