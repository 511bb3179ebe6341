// VolumeList: the document form of the volume list file DatabaseVolumes.xml, which remembers the
// mounted volumes across restarts. Only reads and writes the XML; which volumes are accepted
// (schema header checks) and when the file is used is decided by MountImpl.
//
//   <Corvane Version="1">
//     <MountedVolumes>
//       <Volume VolumeId="{...}" Path="..." Size="..." RecType="..." AllAvs="..." MaxBlobDataSizeBytes="...">
//         <Av AvId="{...}"/>   one per accepted stream source
//       </Volume>
//     </MountedVolumes>
//   </Corvane>
#pragma once

#include <string>
#include <vector>

#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

class VolumeList {
public:
    static constexpr const wchar_t* kFileName = L"DatabaseVolumes.xml";

    // The file in the library's own directory (GetModuleDir).
    static std::wstring DefaultPath();

    // Reads the document into `out` (cleared first), one VolumeInfo per "Volume" element of
    // "MountedVolumes" in document order. False when the file cannot be loaded (missing, empty,
    // not well formed), the root element is not "Corvane", or its first child element is not
    // "MountedVolumes"; `out` is then empty.
    // A missing attribute leaves its field 0 (empty for the path). A "Volume" whose VolumeId is not
    // an identifier, or whose Size, RecType, AllAvs or MaxBlobDataSizeBytes is not a decimal number
    // of the field's type (surrounding white space allowed; no sign except for AllAvs, no other
    // characters, no overflow), is left out. Each "Av" child adds its "AvId" unless it is missing,
    // not an identifier or the null identifier. Unknown elements and attributes are ignored;
    // "Version" is not checked.
    static bool Read(const std::wstring& path, std::vector<VolumeInfo>& out);

    // Writes the document for `volumes` (in the given order) and replaces the file atomically
    // (temporary file beside it, then rename). An element that cannot be begun leaves out its
    // content; the document is still ended and saved. True when the file was saved.
    [[nodiscard]] static bool Write(const std::wstring& path, const std::vector<const VolumeInfo*>& volumes);
};

}  // namespace Drovik::Corvane
