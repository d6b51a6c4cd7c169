// The panel's one page, with its script and style, built into the
// executable from src/serve/panel/panel.html.
#pragma once

extern const char PANEL_PAGE[];
