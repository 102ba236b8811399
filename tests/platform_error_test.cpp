/*
 * Unit tests for CTuError and FXErrorUtil. A success value carries no number and no frames. An
 * error collects frames that each record text, file, line and function. AsString joins the frames
 * newest first and then appends the number. Copies share one frame list, so a Push made through
 * either copy is seen through both.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/CTuError.h"

TEST(CTuError, SuccessIsCheapAndEmpty) {
    CTuError ok = CTuError::Success();
    EXPECT_FALSE(ok.IsError());
    EXPECT_EQ(ok.Status(), 0);
    EXPECT_EQ(ok.ErrNo(), 0);
    EXPECT_TRUE(ok.Frames().empty());
}

TEST(CTuError, PushKeepsErrnoAndCopiesShareFrames) {
    // FX_HERE supplies the location; the test expects the file as a bare name and the function to
    // contain gtest's TestBody.
    CTuError err = FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "open(%s) failed", "/x");
    CTuError copy = err;
    // The frame is pushed through the copy, yet the checks below read it through err: the two
    // share their frames.
    copy.Push(FX_HERE, "Couldn't open REVU check sum DB %s", "/x");
    EXPECT_TRUE(err.IsError());
    EXPECT_LT(err.Status(), 0);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, ENOENT));
    ASSERT_EQ(err.Frames().size(), 2u);  // shared with the copy
    EXPECT_EQ(err.Frames()[1].text, "Couldn't open REVU check sum DB /x");
    EXPECT_EQ(err.Frames()[1].file, "platform_error_test.cpp");
    EXPECT_GT(err.Frames()[1].line, 0);
    EXPECT_NE(err.Frames()[1].function.find("TestBody"), std::string::npos);
    // Message gives only the newest frame's text, without the errno suffix.
    EXPECT_EQ(err.Message(), "Couldn't open REVU check sum DB /x");
}

TEST(CTuError, AsStringNewestFirstWithoutBlankFrames) {
    CTuError err = FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "inner");
    err.Push(FX_HERE, "outer");
    // The whitespace-only frame is left out of both AsString and Message, as the expectations
    // show.
    err.Push(FX_HERE, " ");
    EXPECT_EQ(err.AsString(), "outer: inner [errno 2: No such file or directory]");
    EXPECT_EQ(err.Message(), "outer");
}

TEST(CTuError, PushErrNoReplacesNumberAndPushOnSuccessFails) {
    CTuError err;
    err.Push(FX_HERE, "step failed");
    EXPECT_TRUE(err.IsError());
    // A Push onto a success value makes it an error whose number is -1.
    EXPECT_EQ(err.ErrNo(), -1);
    // PushErrNo adds a frame and replaces the -1 with 20, so IsErrNo matches 20 and no longer
    // matches -1.
    FXErrorUtil::PushErrNo(err, FX_HERE, 20, "no dir %s", "d");
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, 20));
    EXPECT_FALSE(FXErrorUtil::IsErrNo(err, -1));
    EXPECT_EQ(err.AsString(), "no dir d: step failed [errno 20: Not a directory]");
    // A success value matches no number, not even 0.
    EXPECT_FALSE(FXErrorUtil::IsErrNo(CTuError(), 0));
}

TEST(CTuError, OwnNumbersRenderPlainly) {
    CTuError err = FXErrorUtil::ErrorErrNo(FX_HERE, 9999, "3. 9999 Checksum for extent %lld is zero_csum", 4LL);
    // With 9999 the suffix is a plain "[error 9999]" with no system text.
    EXPECT_EQ(err.AsString(), "3. 9999 Checksum for extent 4 is zero_csum [error 9999]");
    std::string longText(2000, 'x');
    // The 2000-byte text must come back whole, not cut to some fixed buffer length.
    CTuError big = FXErrorUtil::ErrorErrNo(FX_HERE, -1, "%s", longText.c_str());
    EXPECT_EQ(big.Message(), longText);
}
