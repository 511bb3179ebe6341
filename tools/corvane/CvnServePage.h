// The web page `corvane serve` answers at / (index, script, style), built into the program: plain
// HTML, CSS and JavaScript that use only the server's own /api/.
#pragma once

namespace Drovik::Corvane::Tool {

const char* ServePageHtml();
const char* ServePageScript();
const char* ServePageStyle();

}  // namespace Drovik::Corvane::Tool
