/*
 * Builds options as closures that own their arguments and change an object only when applied to
 * it. Setting a field or a named property replaces the earlier value, while spans are appended to
 * the list already stored, so repeating a span option adds its span again.
 */
#include "server/workflow/process/options.h"

#include <utility>

namespace zelc::workflow::process {

namespace {

void addSpan(Object& o, const char* key, const std::string& first, const std::string& second) {
  // With two names the second is the span and the first its parent: (P, C) is stored as {C, P},
  // and a single name gets an empty parent.
  SpanDef def = second.empty() ? SpanDef{first, ""} : SpanDef{second, first};
  std::vector<SpanDef> list;
  std::any old = o.Property(key);
  // The pointer form of any_cast gives null for an absent property or another type, so the list
  // then starts empty and replaces what was there.
  if (const auto* l = std::any_cast<std::vector<SpanDef>>(&old)) list = *l;
  list.push_back(std::move(def));
  o.AddProperty(key, std::move(list));
}

}  // namespace

Option Tag(std::string tag) {
  return [tag = std::move(tag)](Object& o) { o.addTag(tag); };
}

Option Property(std::string name, std::any value) {
  return [name = std::move(name), value = std::move(value)](Object& o) { o.AddProperty(name, value); };
}

Option Span(std::string first, std::string second) {
  return [first = std::move(first), second = std::move(second)](Object& o) {
    addSpan(o, kPropSpanStart, first, second);
    addSpan(o, kPropSpanEnd, first, second);
  };
}

Option BeginSpan(std::string first, std::string second) {
  return [first = std::move(first), second = std::move(second)](Object& o) {
    addSpan(o, kPropSpanStart, first, second);
  };
}

Option EndSpan(std::string first, std::string second) {
  return [first = std::move(first), second = std::move(second)](Object& o) {
    addSpan(o, kPropSpanEnd, first, second);
  };
}

Option Progress(std::int64_t progress, std::string message, std::vector<ValueReader> args) {
  ProgressSpec spec{progress, std::move(message), std::move(args)};
  return [spec = std::move(spec)](Object& o) { o.AddProperty(kPropProgress, spec); };
}

Option ProgressOnExit(std::int64_t progress, std::string message, std::vector<ValueReader> args) {
  ProgressSpec spec{progress, std::move(message), std::move(args)};
  return [spec = std::move(spec)](Object& o) { o.AddProperty(kPropProgressOnExit, spec); };
}

Option OnError(std::string tag) {
  return [tag = std::move(tag)](Object& o) {
    // Both routing options write the flag, so the later one decides it along with the tag.
    o.NextOnErrorWait = false;
    o.AddProperty(kPropNextOnError, tag);
  };
}

Option OnErrorWaitAt(std::string tag) {
  return [tag = std::move(tag)](Object& o) {
    o.NextOnErrorWait = true;
    o.AddProperty(kPropNextOnError, tag);
  };
}

Option OnErrorRetry(std::int64_t count) {
  return [count](Object& o) { o.RetryOnError = count; };
}

Option IgnoreError() {
  return [](Object& o) { o.AddProperty(kPropNextOnErrorIgnore, std::string("ignore")); };
}

Option TestSupport() {
  return [](Object& o) {
    const auto* a = o.SpecAs<ActivitySpec>();
    if (a == nullptr) return;
    // The new spec is built from the old one's fields before Spec is assigned, so a still points
    // at a live object while it is read, and other holders of the old spec see no change.
    o.Spec = std::make_shared<ActivitySpec>(a->Execute, true, a->TestSpec);
  };
}

}  // namespace zelc::workflow::process
