/*
 * Checks the printed form of chains, the rewrapping of a link by its own kind, identity of kinds,
 * and typed reading of parameters. The builders convert to zelc::Error on assignment, so the tests
 * look at finished chains as a caller would receive them.
 */
#include "server/errorx/errorx.h"

#include <gtest/gtest.h>

namespace zelc::errorx {
namespace {

const ErrorKind& ErrMount = New("mount", {"fs"});
const ErrorKind& ErrFind = New("find", {"uuid"});
const ErrorKind& ErrCanceled = New("canceled");
const ErrorKind& ErrCanceledToo = New("canceled");

// Has String() but no fmt formatter, so Param prints it through String().
struct MountRecord {
  std::string type, source, target;
  std::string String() const { return "{" + type + " " + source + " " + target + "}"; }
};

TEST(Errorx, ChainTexts) {
  zelc::Error cmd("exit status 32");
  struct Case {
    zelc::Error err;
    std::string text;
  } cases[] = {
      {ErrMount.Wrap(cmd).Param("fs", MountRecord{"ext4", "/dev/sdb", "/storage"}),
       "mount(fs:{ext4 /dev/sdb /storage}): exit status 32"},
      {ErrMount.Wrap(cmd), "mount(fs:): exit status 32"},
      {ErrFind.Wrap().Param("uuid", std::string("42")).Msg("no such VM"), "find(uuid:42): no such VM"},
      {ErrCanceled.Wrapf(std::nullopt, "after {} s", 5), "canceled: after 5 s"},
      {ErrCanceled.Wrap(ErrFind.Wrap(std::nullopt)), "canceled: find(uuid:)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.text);
}

TEST(Errorx, WrapOfTheSameKindKeepsTheLink) {
  zelc::Error inner = ErrFind.Wrap(zelc::Error("x")).Param("uuid", std::string("1")).Msg("first");
  zelc::Error again = ErrFind.Wrap(inner);
  EXPECT_EQ(again.Text(), "find(uuid:1): first: x");
  // Only the message is replaced; the parameter and the cause "x" come along from inner.
  zelc::Error renamed = ErrFind.Wrapf(inner, "second");
  EXPECT_EQ(renamed.Text(), "find(uuid:1): second: x");
  zelc::Error kept = ErrFind.Wrapf(inner, "");
  EXPECT_EQ(kept.Text(), "find(uuid:1): first: x");
  // A different kind adds a link of its own, and inner becomes its cause with its text intact.
  zelc::Error other = ErrMount.Wrap(inner);
  EXPECT_EQ(other.Text(), "mount(fs:): find(uuid:1): first: x");
}

TEST(Errorx, KindsAreIdentitiesFoundThroughWrapping) {
  // Both kinds lie below a plain outer node, so Is has to look through the causes.
  zelc::Error e = zelc::Error::Wrap(ErrMount.Wrap(ErrCanceled.Wrap()), "step failed");
  EXPECT_TRUE(e.Is(ErrMount.Kind()));
  EXPECT_TRUE(e.Is(ErrCanceled.Kind()));
  EXPECT_FALSE(e.Is(ErrCanceledToo.Kind()));  // same text, another kind
  EXPECT_FALSE(e.Is(ErrFind.Kind()));
}

TEST(Errorx, TypedParameterRead) {
  zelc::Error e = ErrMount.Wrap(ErrFind.Wrap().Param("uuid", std::string("u-1"))).Param("fs", MountRecord{"nfs", "a", "b"});
  EXPECT_EQ(Param<std::string>(e, &ErrFind, "uuid"), "u-1");
  EXPECT_EQ(Param<MountRecord>(e, &ErrMount, "fs")->source, "a");
  EXPECT_FALSE(Param<std::string>(e, &ErrMount, "fs"));  // wrong type
  // Neither link is of this kind, so the walk runs off the end of the chain.
  EXPECT_FALSE(Param<std::string>(e, &ErrCanceled, "uuid"));
  // With a null kind the mount link is taken at once; it has no uuid, and the find link below is
  // not tried.
  EXPECT_FALSE(Param<std::string>(e, nullptr, "uuid"));  // only the first link is read
  EXPECT_EQ(Param<MountRecord>(e, nullptr, "fs")->target, "b");
  // The walk stops at a link that is not errorx.
  zelc::Error wrapped = zelc::Error::Wrap(e, "outer");
  // The outer node carries no link payload, so the walk ends there although a mount link follows.
  EXPECT_FALSE(Param<MountRecord>(wrapped, &ErrMount, "fs"));
  // Without kind, message or cause every part of the text is empty, and no stray separator
  // appears.
  EXPECT_EQ(Error().Text(), "");
}

}  // namespace
}  // namespace zelc::errorx
