#pragma once

// The browser actions that the jobs put into their task lists.
#include "browser/actions/click.h"
#include "browser/actions/load_page.h"
#include "browser/actions/pause.h"
#include "browser/actions/read_text.h"
#include "browser/actions/viewport.h"
