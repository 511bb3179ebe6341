/*
 * Turns a numeric result code into a short fixed text by scanning a constant table from the top
 * until a code matches. Nothing writes to the table after compilation, so concurrent calls need no
 * lock. The texts are string literals with static storage: the caller gets a pointer to one, not a
 * copy, and must not free it.
 */
#include "ResultString.h"

namespace Drovik {

namespace {

// A row only points at its literal and owns nothing, which lets the whole table be constexpr.
struct ResultText {
    uint32_t code;
    const wchar_t* text;
};

// The result codes of the database library (Platform/Database/ResultCodes.h, kResult*), by
// number: the base layer sits below the database headers and must not include them.
constexpr ResultText kResultTexts[] = {
    {0, L"success"},
    {1, L"failed"},
    {102, L"out of memory"},
    {104, L"invalid argument"},
    {105, L"not supported"},
    {118, L"busy"},
    {122, L"not initialized"},
    {126, L"not implemented"},
    {127, L"not permitted"},
    {1502, L"file open failed"},
    {1503, L"file too short"},
    {1504, L"file write failed"},
    {1505, L"file seek failed"},
    {1507, L"bad header"},
    {1508, L"file flush failed"},
    {1703, L"stream not started at a key frame"},
    {100000, L"recovery report"},
    {100001, L"volume already mounted"},
    {100002, L"not enough disk space"},
    {100003, L"root not initialized"},
    {100005, L"unknown interface"},
    {100006, L"block table not loaded"},
    {100007, L"block full"},
    {100008, L"block closed"},
    {100009, L"clock change: record dropped"},
    {100010, L"clock change: stream restarts"},
    {100011, L"query busy"},
    {100012, L"no current record"},
    {100013, L"end of data"},
    {100014, L"no previous block"},
    {100015, L"no next block"},
    {100018, L"file error"},
    {100019, L"block overwritten"},
    {100020, L"data mismatch"},
    {100021, L"wrong result kind"},
    {100022, L"no executor"},
    {100023, L"stopping"},
    {100024, L"clock change begins"},
    {100027, L"clock change ended"},
    {100034, L"recovery progress"},
    {100037, L"queue full"},
    {100038, L"recovery steps"},
    {100039, L"volume files rebuilt at mount"},
    {100040, L"volume files damaged and not rebuilt"},
    {100041, L"volume in use by another writer"},
    {100042, L"block reused or freed before it was archived"},
    {100043, L"object store unreachable"},
    {100044, L"object store refused the keys"},
    {100045, L"archive bucket missing and not created"},
    {100046, L"archived object damaged (checksum mismatch)"},
    {100047, L"archive catalogue damaged"},
    {100048, L"archive tier not built in"},
    {100049, L"no archive target set"},
    {100050, L"unusable answer from the object store"},
};

}  // namespace

const wchar_t* ResultString(uint32_t code) {
    // The scan needs no sorted rows and tolerates gaps between codes; with duplicate codes the
    // first row would win. Code 118 matches at the sixth row and gives "busy".
    for (const auto& entry : kResultTexts)
        if (entry.code == code) return entry.text;
    // Codes without a row, such as 103, end here, as does a new code until its row is added to the
    // table.
    return L"unknown result";
}

}  // namespace Drovik
