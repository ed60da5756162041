// The tokenizer against libxml2 on the same well-formed documents: the same
// elements with the same namespaces, attributes and text.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <random>
#include <string>

#include "kaltolib/zyvo25/xml/decoder.h"

namespace kalto::xml {
namespace {

// Checks the tokenizer by flattening each document twice into the same plain notation, once from
// the token stream and once from libxml2's tree, and comparing the strings. An element becomes
// "<{namespace}name {ns}attr=value>", its text follows as is, and its end is "</>". Generate makes
// the documents from a seeded generator, so both sides must agree on namespaces, references, CDATA
// and line ends.
std::string Ours(std::string_view doc) {
  Decoder d(doc);
  std::string out;
  while (true) {
    auto t = d.Token();
    if (!t) {
      // A real error goes into the output, so it shows up as a mismatch; the end of input just
      // ends the string.
      if (!t.error().Is(zelc::ErrEOF)) out += "ERR " + t.error().Text();
      return out;
    }
    const Token& k = **t;
    if (k.kind == TokenKind::StartElement) {
      out += "<{" + k.start.Name.Space + "}" + k.start.Name.Local;
      for (const Attr& a : k.start.Attr) {
        // Namespace declarations arrive here as ordinary attributes, but libxml2 keeps them apart
        // from a node's properties, so they are left out to match.
        if (a.Name.Space == "xmlns" || (a.Name.Space.empty() && a.Name.Local == "xmlns")) continue;
        out += " {" + a.Name.Space + "}" + a.Name.Local + "=" + a.Value;
      }
      out += ">";
    } else if (k.kind == TokenKind::EndElement) {
      out += "</>";
    } else if (k.kind == TokenKind::CharData) {
      out += k.data;
    }
  }
}

// Visits n and its following siblings, and recurses into the children of each element.
void Walk(xmlNode* n, std::string& out) {
  for (; n != nullptr; n = n->next) {
    if (n->type == XML_ELEMENT_NODE) {
      std::string ns = n->ns != nullptr && n->ns->href != nullptr ? reinterpret_cast<const char*>(n->ns->href) : "";
      out += "<{" + ns + "}" + reinterpret_cast<const char*>(n->name);
      for (xmlAttr* a = n->properties; a != nullptr; a = a->next) {
        std::string ans = a->ns != nullptr ? reinterpret_cast<const char*>(a->ns->href) : "";
        // Joins the attribute's text nodes with entities replaced. The result is allocated for the
        // caller, and is null for an empty value.
        xmlChar* v = xmlNodeListGetString(n->doc, a->children, 1);
        out += " {" + ans + "}" + reinterpret_cast<const char*>(a->name) + "=" +
               (v != nullptr ? reinterpret_cast<const char*>(v) : "");
        xmlFree(v);
      }
      out += ">";
      Walk(n->children, out);
      out += "</>";
    } else if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
      // Text and CDATA look the same in the output, as they do in Ours.
      out += reinterpret_cast<const char*>(n->content);
    }
  }
}

std::string Theirs(std::string_view doc) {
  xmlDocPtr d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "t.xml", nullptr, XML_PARSE_NONET);
  if (d == nullptr) return "libxml2 refused";
  std::string out;
  Walk(xmlDocGetRootElement(d), out);
  xmlFreeDoc(d);
  return out;
}

// A random well-formed document of the constructs the server sends.
std::string Generate(std::mt19937& rng, int depth) {
  // The "\r\n" must come out as "\n" on both sides, and the CDATA section holds "<raw & ]]", whose
  // brackets stand right before the closing "]]>".
  static const char* kTexts[] = {"plain", "a &amp; b", "&lt;tag&gt;", "&#65;&#x42;", "caf\xc3\xa9", "line\r\nfeed",
                                 " ", "&quot;&apos;", "<![CDATA[<raw & ]]]]>", "\xe2\x82\xac"};
  static const char* kNames[] = {"obj", "propSet", "val", "name", "x:item", "returnval"};
  std::string s;
  int n = static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) {
    const char* name = kNames[rng() % 6];
    s += "<";
    s += name;
    if (rng() % 3 == 0) s += " xmlns=\"urn:zyvo25\"";
    if (rng() % 2 == 0) s += " xsi:type=\"xsd:string\"";
    // (libxml2 turns white space in attribute values into blanks; the
    // tokenizer keeps it, so the oracle's documents have plain blanks.)
    if (rng() % 3 == 0) s += " type='Folder' serverGuid=\"g&amp;1 x&#34;\"";
    s += ">";
    s += kTexts[rng() % 10];
    // Depth runs from 0 to 6, which bounds the nesting at seven generated levels below the root.
    if (depth < 6) s += Generate(rng, depth + 1);
    s += kTexts[rng() % 10];
    s += "</";
    s += name;
    s += ">";
  }
  return s;
}

TEST(OracleTest, TokensAgreeWithLibxml2) {
  // The fixed seed yields the same 300 documents on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root xmlns:x=\"urn:x\" "
                      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">" +
                      Generate(rng, 0) + "</root>";
    std::string ours = Ours(doc);
    // libxml2 keeps the XML declaration out of the tree; ours has no text for it either.
    EXPECT_EQ(ours.substr(ours.find('<')), Theirs(doc)) << doc;
  }
}

}  // namespace
}  // namespace kalto::xml
