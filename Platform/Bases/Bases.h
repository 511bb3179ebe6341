// The base-services layer in one include.
#pragma once

#include "Cs.h"
#include "Crypto.h"
#include "Event.h"
#include "FileEnv.h"
#include "FileIo.h"
#include "FileSys.h"
#include "Guid.h"
#include "ResultString.h"
#include "SerialBuffer.h"
#include "SysLog.h"
#include "System.h"
#include "Thread.h"
#include "Time.h"
#include "Xml.h"
