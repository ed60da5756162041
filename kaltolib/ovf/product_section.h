// The OVF product section, read by a reader of its own so that the order
// of its "Category" and "Property" children survives decoding.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "kaltolib/ovf/property_gen.h"
#include "kaltolib/zyvo25/xml/type.h"

namespace kalto::ovf {

// One "Category" or "Property" child, in document order; exactly one of
// the two is set.
struct ProductSectionItem {
  std::optional<std::string> Category;
  xml::Box<ovf::Property> Property;
};

struct ProductSection {
  // The part every section has.
  std::optional<bool> Required;
  std::string Info;
  std::string Category;  // the last category

  std::optional<std::string> Class;
  std::optional<std::string> Instance;
  std::string Product;
  std::string Vendor;
  std::string Version;
  std::string FullVersion;
  std::string ProductURL;
  std::string VendorURL;
  std::string AppURL;
  std::vector<ovf::Property> Property;
  std::vector<ProductSectionItem> Items;

  // Reads the section that start opened, through its end element. On a
  // failure the attributes and texts read so far stay set; Property and
  // Items are stored only at the end element.
  zelc::Status UnmarshalXML(xml::Decoder& d, const xml::StartElement& start);
};

}  // namespace kalto::ovf

namespace kalto::xml {
// Reading only: the decoder calls the section's reader for every
// "ProductSection" element.
template <>
struct TypeTraits<kalto::ovf::ProductSection> {
  static const Type* Get();
};
}  // namespace kalto::xml
