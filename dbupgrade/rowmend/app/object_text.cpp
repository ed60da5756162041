#include "dbupgrade/rowmend/app/object_text.h"

#include "lib/fennix/log.h"

using Fennix::Service::LogInternal;

namespace Yultd {

namespace {
const Fennix::Service::Logger* Log() {
  static Fennix::Ref<Fennix::Service::Logger> lg = Fennix::Service::CreateLogger("yultCommon");
  return lg.get();
}
const char kSerializationVersion[] = "zyvo.version.v8_0";
}  // namespace

Fennix::Ref<Kalto::Any> DeserializeFromString(const std::string& text, bool rethrow) {
  if (text.empty()) return nullptr;
  try {
    return Kalto::DeserializeSoapToObject(text);
  } catch (const Fennix::Exception& e) {
    LogInternal(Log(), 6, "Failed to deserialize object using SOAP deserializer: %1", e.GetMessage());
  }
  try {
    return Kalto::DeserializeObjectFromConfig(text);
  } catch (const Fennix::TypeMismatchException& e) {
    LogInternal(Log(), 6, "Failed to deserialize object using Config deserializer: %1", e.GetMessage());
    return nullptr;
  } catch (const Fennix::Xml::XMLParseException& e) {
    LogInternal(Log(), 4, "Failed to parse xml in deserizalizing object from config at %1: %2;", e.GetLine(),
                e.GetMessage());
    if (rethrow) throw;
    return nullptr;
  } catch (const Fennix::Exception& e) {
    LogInternal(Log(), 4, "Failed to load XMLStringConfig %1;", e.GetMessage());
    if (rethrow) throw;
    return nullptr;
  }
}

std::string SerializeToString(const Kalto::Any* object, int options, const std::string& version) {
  if (!object) return {};
  std::string s = Kalto::SerializeObjectToSoap(object, options, version);
  if (s.capacity() - s.size() > 102399) s.shrink_to_fit();
  return s;
}

std::string SerializeToString(const Kalto::Any* object, const std::string& version) {
  return SerializeToString(object, 4096, version);
}

std::string SerializeToString(const Kalto::Any* object) { return SerializeToString(object, 4096, kSerializationVersion); }

}  // namespace Yultd
