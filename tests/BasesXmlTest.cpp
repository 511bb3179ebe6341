// DrovikXmlWriter / DrovikXmlReader: round trip, navigation, atomic save and damaged input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/Bases/FileSys.h"
#include "Platform/Bases/Xml.h"
#include "support/FaultFileEnv.h"
#include "support/FileBytes.h"
#include "support/TempDir.h"

namespace {

using namespace Drovik;
using CorvaneTest::FaultFileEnv;
using CorvaneTest::FaultOp;
using CorvaneTest::ReadText;
using CorvaneTest::TempDir;
using CorvaneTest::WriteText;

// A two-level document with every attribute kind and non-ASCII text.
int SaveSample(const std::wstring& path, const std::wstring& name = L"Datenträger \u00e9\u4e2d") {
    // The results of the single steps are dropped here, so a test learns of a refused step only
    // from the value of Save or from what it reads back.
    DrovikXmlWriter w;
    w.BeginDocument();
    w.BeginElement(L"Volumes");
    w.WriteAttribute(L"Count", 2u);
    w.BeginElement(L"Volume");
    w.WriteAttribute(L"Path", name);
    // The largest uint64_t, expected back as 18446744073709551615; a conversion through a signed
    // type would print -1.
    w.WriteAttribute(L"Size", uint64_t{0xFFFFFFFFFFFFFFFFull});
    w.WriteAttribute(L"Bias", -60);
    w.EndElement();
    w.BeginElement(L"Volume");
    // These characters have a meaning in XML markup. The round trip holds only if the writer
    // escapes them and the reader turns the escapes back.
    w.WriteAttribute(L"Path", std::wstring(L"a<b>&\"c'"));
    w.EndElement();
    w.EndElement();
    w.EndDocument();
    return w.Save(path);
}

TEST(BasesXmlTest, RoundTripOfElementsAndAttributes) {
    TempDir dir;
    const std::wstring path = dir.Sub(L"doc.xml");
    ASSERT_TRUE(SaveSample(path));
    // rfind with start position 0 can match only at index 0, so this checks that the file starts
    // with the declaration.
    EXPECT_EQ(ReadText(path).rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u) << ReadText(path);

    DrovikXmlReader r;
    ASSERT_TRUE(r.Load(path));
    XmlElement root = r.GetRootElement();
    ASSERT_TRUE(root.IsValid());
    std::wstring name, value;
    ASSERT_TRUE(root.GetName(name));
    EXPECT_EQ(name, L"Volumes");
    ASSERT_TRUE(root.GetAttribute(L"Count", value));
    EXPECT_EQ(value, L"2");
    EXPECT_FALSE(root.GetAttribute(L"Missing", value));

    XmlElement first = root.ChildElement();
    ASSERT_TRUE(first.IsValid());
    struct {
        const wchar_t* name;
        const wchar_t* value;
    } expected[] = {{L"Path", L"Datenträger \u00e9\u4e2d"}, {L"Size", L"18446744073709551615"}, {L"Bias", L"-60"}};
    size_t i = 0;
    // The step runs after each checked attribute, so i ends as the number delivered. ASSERT_LT
    // leaves the test before a fourth attribute could index past the three rows.
    for (bool ok = first.GetFirstAttribute(name, value); ok; ok = first.NextAttribute(name, value), ++i) {
        ASSERT_LT(i, 3u);
        EXPECT_EQ(name, expected[i].name);
        EXPECT_EQ(value, expected[i].value);
    }
    EXPECT_EQ(i, 3u);
    EXPECT_FALSE(first.NextAttribute(name, value)) << "stays at the end";

    XmlElement second = first.NextElement();
    ASSERT_TRUE(second.IsValid());
    ASSERT_TRUE(second.GetAttribute(L"Path", value));
    EXPECT_EQ(value, L"a<b>&\"c'");
    EXPECT_FALSE(second.NextElement().IsValid());
    EXPECT_TRUE(root.GetElement(L"Volume").IsValid());
    EXPECT_FALSE(root.GetElement(L"Other").IsValid());
    // Navigation from an invalid element gives another invalid element.
    EXPECT_FALSE(XmlElement().ChildElement().IsValid());
}

TEST(BasesXmlTest, NavigationSkipsCommentsAndText) {
    TempDir dir;
    const std::wstring path = dir.Sub(L"c.xml");
    // A comment and text stand before A, and text and a processing instruction stand between A and
    // B, so ChildElement and NextElement each have nodes to pass over.
    WriteText(path, "<R><!-- note -->text<A x='1'/>more<?pi?><B/></R>");
    DrovikXmlReader r;
    ASSERT_TRUE(r.Load(path));
    XmlElement a = r.GetRootElement().ChildElement();
    std::wstring name;
    ASSERT_TRUE(a.GetName(name));
    EXPECT_EQ(name, L"A");
    ASSERT_TRUE(a.NextElement().GetName(name));
    EXPECT_EQ(name, L"B");
}

TEST(BasesXmlTest, SaveReplacesTheOldFileAndLeavesNoTemporary) {
    TempDir dir;
    const std::wstring path = dir.Sub(L"doc.xml");
    ASSERT_TRUE(SaveSample(path, L"old"));
    ASSERT_TRUE(SaveSample(path, L"new"));
    // The quotes are part of the search, so it matches the whole attribute value.
    EXPECT_NE(ReadText(path).find("\"new\""), std::string::npos);
    EXPECT_FALSE(FileSys::IsExistFile(path + L".tmp"));
}

TEST(BasesXmlTest, FailedSaveKeepsTheOldDocument) {
    TempDir dir;
    const std::wstring path = dir.Sub(L"doc.xml");
    ASSERT_TRUE(SaveSample(path, L"old"));
    const std::string before = ReadText(path);
    // Each step of the save fails once: the temporary's open, write, flush, and the rename.
    const FaultOp steps[] = {FaultOp::kOpen, FaultOp::kWrite, FaultOp::kFlush, FaultOp::kRename};
    for (FaultOp op : steps) {
        // The fault environment lives for one pass of the loop, so each step gets its own armed
        // fault and its own count.
        FaultFileEnv faults;
        faults.FailNth(op, 1, L".tmp");
        EXPECT_EQ(SaveSample(path, L"new"), 0) << static_cast<int>(op);
        // A count of 1 shows that the save really reached this step; without it, a save failing
        // for some other reason would pass as well.
        EXPECT_EQ(faults.InjectedFaults(), 1);
        EXPECT_EQ(ReadText(path), before);
        EXPECT_FALSE(FileSys::IsExistFile(path + L".tmp"));
    }
    FaultFileEnv faults;
    // A write that stores less than it was given must count as a failure too: Save returns 0 and
    // the old document stays.
    faults.SetShortWrites(10, L".tmp");
    EXPECT_EQ(SaveSample(path, L"new"), 0);
    EXPECT_EQ(ReadText(path), before);
}

TEST(BasesXmlTest, WriterRefusesUnbalancedUse) {
    DrovikXmlWriter w;
    w.BeginDocument();
    EXPECT_EQ(w.WriteAttribute(L"a", 1), 0) << "no element yet";
    EXPECT_EQ(w.EndElement(), 0);
    ASSERT_TRUE(w.BeginElement(L"Root"));
    ASSERT_TRUE(w.EndElement());
    EXPECT_EQ(w.BeginElement(L"Second"), 0) << "one root element";
    EXPECT_TRUE(w.EndDocument());
    // After EndDocument the writer takes no further element until BeginDocument is called again.
    ASSERT_TRUE(w.BeginElement(L"Other") == 0);
    w.BeginDocument();  // starts over
    EXPECT_TRUE(w.BeginElement(L"Root"));
    // EndDocument does not close open elements by itself; it reports 0 instead.
    EXPECT_EQ(w.EndDocument(), 0) << "Root left open";
}

TEST(BasesXmlTest, LoadRejectsMissingEmptyDamagedAndOversizedFiles) {
    TempDir dir;
    DrovikXmlReader r;
    EXPECT_EQ(r.Load(dir.Sub(L"missing.xml")), 0);
    EXPECT_FALSE(r.GetRootElement().IsValid());

    // The binary text needs its explicit length of 8, four control bytes and four characters.
    // Built from the bare literal, the string would end at the leading zero byte and repeat the
    // empty case.
    struct Case {
        const wchar_t* file;
        std::string text;
    } cases[] = {
        {L"empty.xml", ""},
        {L"truncated.xml", "<?xml version=\"1.0\"?><Volumes><Volume Path=\"x\""},
        {L"unbalanced.xml", "<A><B></A>"},
        {L"noroot.xml", "<?xml version=\"1.0\"?><!-- nothing -->"},
        {L"binary.xml", std::string("\0\1\2\3<A/>", 8)},
    };
    for (const auto& c : cases) {
        WriteText(dir.Sub(c.file), c.text);
        EXPECT_EQ(r.Load(dir.Sub(c.file)), 0) << std::filesystem::path(c.file).string();
        EXPECT_FALSE(r.GetRootElement().IsValid());
    }

    // Over the size limit: a sparse file of 64 MiB + 1 is never read into memory.
    const std::wstring big = dir.Sub(L"big.xml");
    {
        std::filesystem::path p(big);
        // The unnamed stream is destroyed at the end of this statement, so the text is on file
        // before resize_file extends it. The size, 67108865 bytes, is one over the limit.
        std::ofstream(p) << "<A/>";
        std::filesystem::resize_file(p, 64ull * 1024 * 1024 + 1);
    }
    EXPECT_EQ(r.Load(big), 0);
}

TEST(BasesXmlTest, LoadFailsWhenTheReadFails) {
    TempDir dir;
    const std::wstring path = dir.Sub(L"doc.xml");
    ASSERT_TRUE(SaveSample(path));
    FaultFileEnv faults;
    // Armed after the sample is saved, so the fault meets the load.
    faults.FailNth(FaultOp::kRead, 1, L"doc.xml");
    DrovikXmlReader r;
    EXPECT_EQ(r.Load(path), 0);
    EXPECT_TRUE(r.Load(path)) << "the fault was one read only";
}

}  // namespace
