#include "common/error.hpp"

#include <gtest/gtest.h>

namespace velmar {
namespace {

Result<int> fails_with(ErrorKind kind) { return Error("inner", kind); }

Result<int> passes_on(ErrorKind kind) {
    int v = VELMAR_TRY(fails_with(kind));
    return v;
}

Status checks(ErrorKind kind) {
    VELMAR_CHECK(passes_on(kind));
    return {};
}

// A caller branches on the kind where the failure began, however many layers added their context on
// the way up; the texts stay what they were.
TEST(Error, KindSurvivesContextAndPropagation) {
    for (ErrorKind kind : {ErrorKind::other, ErrorKind::cancelled, ErrorKind::disk_space, ErrorKind::not_found,
                           ErrorKind::refused}) {
        Status s = checks(kind).context("middle");
        ASSERT_FALSE(s.ok());
        Error e = std::move(s).error().context("outer");
        EXPECT_EQ(e.kind(), kind);
        EXPECT_EQ(e.full(), "outer: middle: inner");
        Result<int> r = passes_on(kind).context("wrapped");
        EXPECT_EQ(r.error().kind(), kind);
    }
    EXPECT_EQ(Error("plain").kind(), ErrorKind::other);
}

}  // namespace
}  // namespace velmar
