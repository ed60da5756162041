#include "lib/kalto/types.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace Kalto {

namespace {

struct Registry {
  std::unordered_map<std::string, std::unique_ptr<Type>> types;
  std::unordered_map<std::string, std::unique_ptr<ManagedObjectType>> moTypes;
  std::map<Kind, const Type*> primitives;
};

Registry& Reg() {
  static auto* r = new Registry;  // lives until the process ends
  return *r;
}

template <class T, class... A>
T* Add(A&&... a) {
  auto t = std::make_unique<T>(std::forward<A>(a)...);
  T* p = t.get();
  Reg().types[p->GetName()] = std::move(t);
  return p;
}

}  // namespace

[[noreturn]] void ThrowTypeMismatch(const std::string& what) { throw Fennix::TypeMismatchException(what); }

const ArrayType* Type::GetArrayType() const {
  if (!array_) array_ = std::make_unique<ArrayType>(this);
  return array_.get();
}

bool Primitive::Equals(const Any& o) const {
  auto* p = dynamic_cast<const Primitive*>(&o);
  return p && p->type_ == type_ && p->int_ == int_ && p->double_ == double_ && p->text_ == text_;
}

bool Array::Equals(const Any& o) const {
  auto* a = dynamic_cast<const Array*>(&o);
  if (!a || a->items_.size() != items_.size()) return false;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (!items_[i] || !a->items_[i]) {
      if (items_[i] || a->items_[i]) return false;
    } else if (!items_[i]->Equals(*a->items_[i])) {
      return false;
    }
  }
  return true;
}

MoRef::MoRef(const ManagedObjectType* type, std::string id, std::string serverId)
    : type_(type), id_(std::move(id)), serverId_(std::move(serverId)) {}
const Type* MoRef::GetType() const { return type_; }
bool MoRef::Equals(const Any& o) const {
  auto* m = dynamic_cast<const MoRef*>(&o);
  return m && m->type_ == type_ && m->id_ == id_ && m->serverId_ == serverId_;
}

Fennix::Ref<Any> PropertyDescriptor::Get(const DynamicData& obj) const { return obj.values_.at(index_); }
void PropertyDescriptor::Set(DynamicData& obj, Fennix::Ref<Any> v) const { obj.values_.at(index_) = std::move(v); }
void PropertyDescriptor::SetInt(DynamicData& obj, int64_t v) const {
  Set(obj, Fennix::Ref<Any>(new Primitive(type_, v)));
}
void PropertyDescriptor::SetDouble(DynamicData& obj, double v) const {
  Set(obj, Fennix::Ref<Any>(new Primitive(type_, v)));
}
void PropertyDescriptor::SetText(DynamicData& obj, const std::string& v) const {
  Set(obj, Fennix::Ref<Any>(new Primitive(type_, v)));
}

DataObjectType::DataObjectType(std::string name, const DataObjectType* base)
    : Type(std::move(name), kDataObject), base_(base) {
  if (base)
    for (const auto& p : base->props_) AddProperty(p->GetName(), p->GetType(), p->IsOptional());
}

void DataObjectType::AddProperty(const std::string& name, const Type* type, bool optional) {
  props_.push_back(std::make_unique<PropertyDescriptor>(name, type, optional, props_.size()));
}

const PropertyDescriptor* DataObjectType::GetProperty(const std::string& name) const {
  for (const auto& p : props_)
    if (p->GetName() == name) return p.get();
  return nullptr;
}

Fennix::Ref<DynamicData> DataObjectType::CreateInstance() const { return Fennix::Ref<DynamicData>(new DynamicData(this)); }

bool DataObjectType::IsA(const DataObjectType* other) const {
  for (const DataObjectType* t = this; t; t = t->base_)
    if (t == other) return true;
  return false;
}

const DataObjectType* DataObjectType::Find(const std::string& name) {
  return dynamic_cast<const DataObjectType*>(TypeMap::GetTypeNoLock(name));
}

bool DynamicData::Equals(const Any& o) const {
  auto* d = dynamic_cast<const DynamicData*>(&o);
  if (!d || d->type_ != type_) return false;
  for (size_t i = 0; i < values_.size(); ++i) {
    const auto& a = values_[i];
    const auto& b = d->values_[i];
    if (!a || !b) {
      if (a || b) return false;
    } else if (!a->Equals(*b)) {
      return false;
    }
  }
  return true;
}

void ManagedObjectType::AddProperty(const std::string& name, const Type* type, bool optional) {
  props_.push_back(std::make_unique<PropertyDescriptor>(name, type, optional, props_.size()));
}
const PropertyDescriptor* ManagedObjectType::GetProperty(const std::string& name) const {
  for (const auto& p : props_)
    if (p->GetName() == name) return p.get();
  return nullptr;
}

const Type* TypeMap::GetTypeNoLock(const std::string& name) {
  auto& r = Reg();
  auto it = r.types.find(name);
  if (it != r.types.end()) return it->second.get();
  auto m = r.moTypes.find(name);
  return m == r.moTypes.end() ? nullptr : m->second.get();
}

const Type* GetNoType(Kind kind) {
  auto& p = Reg().primitives;
  auto it = p.find(kind);
  return it == p.end() ? nullptr : it->second;
}

const ManagedObjectType* GetMoType(const std::string& name) {
  auto& m = Reg().moTypes;
  auto it = m.find(name);
  return it == m.end() ? nullptr : it->second.get();
}

Fennix::Ref<MoRef> MakeMoRef(const ManagedObjectType* type, const std::string& id, const std::string& serverId) {
  return Fennix::Ref<MoRef>(new MoRef(type, id, serverId));
}

void InitializeStaticTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& r = Reg();
    struct {
      const char* name;
      Kind kind;
    } prims[] = {{"boolean", kBoolean}, {"byte", kByte},         {"short", kShort},   {"int", kInt},
                 {"long", kLong},       {"float", kFloat},       {"double", kDouble}, {"string", kString},
                 {"dateTime", kDateTime}, {"anyURI", kUri}};
    for (auto& p : prims) r.primitives[p.kind] = Add<Type>(p.name, p.kind);
    auto* str = GetNoType(kString);
    auto* i32 = GetNoType(kInt);
    auto* i64 = GetNoType(kLong);
    auto* boolean = GetNoType(kBoolean);
    for (const char* mo : {"Zyvo::HostSystem", "Zyvo::Datastore", "Zyvo::VirtualMachine", "Zyvo::Network",
                           "Zyvo::OpaqueNetwork", "Zyvo::Vm::Snapshot"})
      r.moTypes[mo] = std::make_unique<ManagedObjectType>(mo);

    auto* description = Add<DataObjectType>("zyvo.Description", nullptr);
    description->AddProperty("label", str, false);
    description->AddProperty("summary", str, false);
    auto* connect = Add<DataObjectType>("zyvo.vm.device.VirtualDevice.ConnectInfo", nullptr);
    connect->AddProperty("startConnected", boolean, false);
    connect->AddProperty("allowGuestControl", boolean, false);
    connect->AddProperty("connected", boolean, false);
    connect->AddProperty("status", str, true);
    auto* device = Add<DataObjectType>("zyvo.vm.device.VirtualDevice", nullptr);
    device->AddProperty("key", i32, false);
    device->AddProperty("deviceInfo", description, true);
    device->AddProperty("connectable", connect, true);
    device->AddProperty("controllerKey", i32, true);
    device->AddProperty("unitNumber", i32, true);
    auto* disk = Add<DataObjectType>("zyvo.vm.device.VirtualDisk", device);
    disk->AddProperty("capacityInKB", i64, false);
    auto* nic = Add<DataObjectType>("zyvo.vm.device.VirtualEthernetCard", device);
    nic->AddProperty("macAddress", str, true);
    auto* hardware = Add<DataObjectType>("zyvo.vm.VirtualHardware", nullptr);
    hardware->AddProperty("numCPU", i32, false);
    hardware->AddProperty("memoryMB", i32, false);
    hardware->AddProperty("device", device->GetArrayType(), true);
    auto* config = Add<DataObjectType>("zyvo.vm.ConfigInfo", nullptr);
    config->AddProperty("name", str, false);
    config->AddProperty("guestId", str, true);
    config->AddProperty("hardware", hardware, false);
    auto* file = Add<DataObjectType>("zyvo.vm.FileLayoutEx.FileInfo", nullptr);
    file->AddProperty("key", i32, false);
    file->AddProperty("name", str, false);
    file->AddProperty("type", str, false);
    file->AddProperty("size", i64, false);
    file->AddProperty("uniqueSize", i64, true);
    auto* layout = Add<DataObjectType>("zyvo.vm.FileLayoutEx", nullptr);
    layout->AddProperty("file", file->GetArrayType(), true);
    r.moTypes["Zyvo::VirtualMachine"]->AddProperty("config", config, true);
    r.moTypes["Zyvo::VirtualMachine"]->AddProperty("layoutEx", layout, true);
    r.moTypes["Zyvo::Vm::Snapshot"]->AddProperty("config", config, false);
  });
}

// --- SOAP text ----------------------------------------------------------------

namespace {

std::string Escape(const std::string& s) {
  std::string o;
  o.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '&': o += "&amp;"; break;
      case '"': o += "&quot;"; break;
      default: o += c;
    }
  }
  return o;
}

std::string ScalarText(const Primitive& p) {
  switch (p.GetType()->GetKind()) {
    case kBoolean: return p.GetInt() ? "true" : "false";
    case kByte:
    case kShort:
    case kInt:
    case kLong: return std::to_string(p.GetInt());
    case kFloat:
    case kDouble: {
      char buf[40];
      snprintf(buf, sizeof buf, "%.17g", p.GetDouble());
      return buf;
    }
    default: return p.GetText();
  }
}

void Write(std::string& out, const std::string& tag, const Any* v, int depth) {
  if (!v) return;
  if (depth > kMaxDepth) throw Fennix::Exception("object nested too deep to serialise");
  const Type* t = v->GetType();
  if (auto* a = dynamic_cast<const Array*>(v)) {
    for (size_t i = 0; i < a->Size(); ++i) Write(out, tag, a->Get(i), depth + 1);
    return;
  }
  if (auto* d = dynamic_cast<const DynamicData*>(v)) {
    out += "<" + tag + " type=\"" + Escape(t->GetName()) + "\">";
    for (const auto& p : d->GetDataType()->GetProperties()) Write(out, p->GetName(), p->Get(*d).get(), depth + 1);
    out += "</" + tag + ">";
    return;
  }
  if (auto* m = dynamic_cast<const MoRef*>(v)) {
    out += "<" + tag + " type=\"" + Escape(t->GetName()) + "\">" + Escape(m->GetId()) + "</" + tag + ">";
    return;
  }
  auto* p = static_cast<const Primitive*>(v);
  out += "<" + tag + ">" + Escape(ScalarText(*p)) + "</" + tag + ">";
}

std::string Attr(xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  if (!v) return {};
  std::string s(reinterpret_cast<char*>(v));
  xmlFree(v);
  return s;
}

std::string Content(xmlNode* n) {
  xmlChar* v = xmlNodeGetContent(n);
  if (!v) return {};
  std::string s(reinterpret_cast<char*>(v));
  xmlFree(v);
  return s;
}

int64_t ParseInt(const std::string& s, int64_t lo, int64_t hi) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || *end || errno == ERANGE || v < lo || v > hi) throw Fennix::Exception("bad number \"" + s + "\"");
  return v;
}

Fennix::Ref<Any> Read(xmlNode* n, const Type* declared, int depth);

Fennix::Ref<Any> ReadScalar(xmlNode* n, const Type* t) {
  std::string s = Content(n);
  switch (t->GetKind()) {
    case kBoolean:
      if (s != "true" && s != "false" && s != "1" && s != "0") throw Fennix::Exception("bad boolean \"" + s + "\"");
      return Fennix::Ref<Any>(new Primitive(t, int64_t{s == "true" || s == "1"}));
    case kByte: return Fennix::Ref<Any>(new Primitive(t, ParseInt(s, INT8_MIN, INT8_MAX)));
    case kShort: return Fennix::Ref<Any>(new Primitive(t, ParseInt(s, INT16_MIN, INT16_MAX)));
    case kInt: return Fennix::Ref<Any>(new Primitive(t, ParseInt(s, INT32_MIN, INT32_MAX)));
    case kLong: return Fennix::Ref<Any>(new Primitive(t, ParseInt(s, INT64_MIN, INT64_MAX)));
    case kFloat:
    case kDouble: {
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      if (s.empty() || *end) throw Fennix::Exception("bad number \"" + s + "\"");
      return Fennix::Ref<Any>(new Primitive(t, d));
    }
    default: return Fennix::Ref<Any>(new Primitive(t, s));
  }
}

Fennix::Ref<Any> Read(xmlNode* n, const Type* declared, int depth) {
  if (depth > kMaxDepth) throw Fennix::Exception("object text nested too deep");
  if (declared->GetKind() == kMoRef || dynamic_cast<const ManagedObjectType*>(declared)) {
    const ManagedObjectType* mt = GetMoType(Attr(n, "type"));
    if (!mt) throw Fennix::Exception("unknown managed-object type \"" + Attr(n, "type") + "\"");
    return Fennix::Ref<Any>(new MoRef(mt, Content(n), ""));
  }
  auto* dt = dynamic_cast<const DataObjectType*>(declared);
  if (!dt) return ReadScalar(n, declared);
  std::string name = Attr(n, "type");
  const DataObjectType* concrete = name.empty() ? dt : DataObjectType::Find(name);
  if (!concrete || !concrete->IsA(dt)) throw Fennix::TypeMismatchException("type \"" + name + "\" is not a " + dt->GetName());
  Fennix::Ref<DynamicData> obj = concrete->CreateInstance();
  for (xmlNode* c = n->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    const PropertyDescriptor* p = concrete->GetProperty(reinterpret_cast<const char*>(c->name));
    if (!p) throw Fennix::Exception("no property \"" + std::string(reinterpret_cast<const char*>(c->name)) +
                                    "\" in " + concrete->GetName());
    if (auto* at = dynamic_cast<const ArrayType*>(p->GetType())) {
      Fennix::Ref<Any> cur = p->Get(*obj);
      if (!cur) {
        cur = Fennix::Ref<Any>(new Array(at));
        p->Set(*obj, cur);
      }
      static_cast<Array*>(cur.get())->Append(Read(c, at->GetElementType(), depth + 1));
    } else {
      p->Set(*obj, Read(c, p->GetType(), depth + 1));
    }
  }
  return obj;
}

struct Doc {
  xmlDoc* d = nullptr;
  ~Doc() {
    if (d) xmlFreeDoc(d);
  }
};

xmlDoc* Parse(const std::string& text) {
  if (text.size() > kMaxTextBytes) throw Fennix::Exception("object text too large");
  xmlDoc* d = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                            XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!d) throw Fennix::Xml::XMLParseException("object text is not XML", 0);
  return d;
}

Fennix::Ref<Any> ReadTop(xmlNode* n) {
  std::string name = Attr(n, "type");
  bool array = name.size() > 2 && name.compare(name.size() - 2, 2, "[]") == 0;
  const Type* t = TypeMap::GetTypeNoLock(array ? name.substr(0, name.size() - 2) : name);
  if (!t) throw Fennix::Exception("unknown type \"" + name + "\"");
  if (!array) return Read(n, t, 0);
  auto* arr = new Array(t->GetArrayType());
  Fennix::Ref<Any> r(arr);
  for (xmlNode* c = n->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) arr->Append(Read(c, t, 1));
  return r;
}

}  // namespace

std::string SerializeObjectToSoap(const Any* object, int, const std::string&) {
  if (!object) return {};
  std::string out;
  if (auto* a = dynamic_cast<const Array*>(object)) {
    out = "<obj type=\"" + Escape(a->GetArrayType()->GetElementType()->GetName()) + "[]\">";
    for (size_t i = 0; i < a->Size(); ++i) Write(out, "item", a->Get(i), 1);
    return out + "</obj>";
  }
  Write(out, "obj", object, 0);
  return out;
}

Fennix::Ref<Any> DeserializeSoapToObject(const std::string& text) {
  Doc doc{Parse(text)};
  xmlNode* root = xmlDocGetRootElement(doc.d);
  if (!root || std::strcmp(reinterpret_cast<const char*>(root->name), "obj") != 0)
    throw Fennix::Exception("not the text of an object");
  return ReadTop(root);
}

Fennix::Ref<Any> DeserializeObjectFromConfig(const std::string& text) {
  Doc doc{Parse(text)};
  xmlNode* root = xmlDocGetRootElement(doc.d);
  for (xmlNode* c = root ? root->children : nullptr; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(c->name), "val") == 0)
      return ReadTop(c);
  throw Fennix::TypeMismatchException("no element \"val\"");
}

}  // namespace Kalto
