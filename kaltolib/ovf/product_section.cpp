/*
 * Reads one product section from the token stream, keeping its categories and properties both as
 * separate fields and as one list in document order. The decoder enters through the hook
 * registered at the end, which hands the section's start element to the reader. From there each
 * child is consumed whole before the next token is taken, so the first end element the loop sees
 * closes the section itself.
 */
#include "kaltolib/ovf/product_section.h"

#include "kaltolib/zyvo25/xml/decoder.h"

namespace kalto::ovf {
namespace {

// Folds ASCII letters only and compares other bytes exactly: "TRUE" equals "true", while "true "
// with a blank differs in length.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

zelc::Status ProductSection::UnmarshalXML(xml::Decoder& d, const xml::StartElement& start) {
  for (const xml::Attr& a : start.Attr) {
    // Attributes are matched by local name, so "ovf:instance" and a plain "instance" are both
    // accepted.
    if (a.Name.Local == "class") {
      Class = a.Value;
    } else if (a.Name.Local == "instance") {
      Instance = a.Value;
    } else if (a.Name.Local == "required") {
      Required = EqualFold(a.Value, "true");
    }
  }
  std::vector<ovf::Property> props;
  std::vector<ProductSectionItem> items;
  while (true) {
    auto tok = d.Token();
    if (!tok) return zelc::Fail(tok.error());
    if ((*tok)->kind == xml::TokenKind::EndElement) break;
    if ((*tok)->kind != xml::TokenKind::StartElement) continue;
    // The token lives only until the decoder's next call.
    const xml::StartElement child = (*tok)->start;
    const std::string& name = child.Name.Local;
    std::string* text = nullptr;
    if (name == "Info") text = &Info;
    else if (name == "Product") text = &Product;
    else if (name == "Vendor") text = &Vendor;
    else if (name == "Version") text = &Version;
    else if (name == "FullVersion") text = &FullVersion;
    else if (name == "ProductUrl") text = &ProductURL;
    else if (name == "VendorUrl") text = &VendorURL;
    else if (name == "AppUrl") text = &AppURL;
    if (text != nullptr) {
      std::string v;
      // The value goes into a local first, so a failed decode leaves the field as it was. Passing
      // child tells the decoder that the start element has already been taken.
      if (auto st = d.DecodeElement(&v, &child); !st) return st;
      *text = std::move(v);
    } else if (name == "Category") {
      std::string v;
      if (auto st = d.DecodeElement(&v, &child); !st) return st;
      Category = Trim(v);
      // The item gets a copy, because the next category overwrites the field.
      items.push_back(ProductSectionItem{Category, {}});
    } else if (name == "Property") {
      ovf::Property p;
      if (auto st = d.DecodeElement(&p, &child); !st) return st;
      // The list takes its copy first; the line after moves p away.
      props.push_back(p);
      items.push_back(ProductSectionItem{std::nullopt, xml::Box<ovf::Property>(std::move(p))});
    } else if (auto st = d.Skip(); !st) {
      return st;
    }
  }
  Property = std::move(props);
  Items = std::move(items);
  return zelc::Ok();
}

}  // namespace kalto::ovf

namespace kalto::xml {

const Type* TypeTraits<kalto::ovf::ProductSection>::Get() {
  // The type record stores the address of these hooks, so they are static too and are built before
  // it.
  static const Hooks hooks = [] {
    Hooks h;
    h.unmarshalXML = [](void* v, Decoder& d, const StartElement& start) -> zelc::Status {
      return static_cast<kalto::ovf::ProductSection*>(v)->UnmarshalXML(d, start);
    };
    h.onRef = true;
    return h;
  }();
  static const Type t = [] {
    Type x = RecordType<kalto::ovf::ProductSection>("ProductSection", "ovf.ProductSection", {});
    x.hooks = &hooks;
    return x;
  }();
  return &t;
}

}  // namespace kalto::xml
