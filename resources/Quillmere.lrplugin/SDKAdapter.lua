--[[
Everything the plug-in asks of Lightroom Classic, in one place: tasks,
dialogs, the active catalogue and its photos' star ratings, the plug-in's
preferences, dates, and the file and path utilities. Every other file is
plain Lua 5.1 and runs outside Lightroom too.
]]

local LrApplication = import 'LrApplication'
local LrBinding = import 'LrBinding'
local LrDate = import 'LrDate'
local LrDialogs = import 'LrDialogs'
local LrFileUtils = import 'LrFileUtils'
local LrFunctionContext = import 'LrFunctionContext'
local LrPathUtils = import 'LrPathUtils'
local LrPrefs = import 'LrPrefs'
local LrView = import 'LrView'

local SDKAdapter = {}

function SDKAdapter.runTask(title, body)
  LrFunctionContext.postAsyncTaskWithContext(title, function(context)
    LrDialogs.attachErrorDialogToFunctionContext(context)
    body()
  end)
end

-- Dialogs.

function SDKAdapter.message(title, detail, style)
  LrDialogs.message(title, detail, style or 'info')
end

-- 'ok', 'cancel' or 'other'.
function SDKAdapter.confirm(title, detail, actionVerb, cancelVerb, otherVerb)
  return LrDialogs.confirm(title, detail, actionVerb, cancelVerb, otherVerb)
end

-- The index of the chosen label, nil when cancelled.
function SDKAdapter.choose(title, detail, labels)
  local chosen
  LrFunctionContext.callWithContext('chooseQuillmereShoot', function(context)
    local properties = LrBinding.makePropertyTable(context)
    properties.choice = 1
    local items = {}
    for i, label in ipairs(labels) do items[i] = { title = label, value = i } end
    local f = LrView.osFactory()
    local contents = f:column {
      bind_to_object = properties,
      spacing = f:control_spacing(),
      f:static_text { title = detail },
      f:popup_menu { items = items, value = LrView.bind('choice') },
    }
    local result = LrDialogs.presentModalDialog { title = title, contents = contents, actionVerb = 'Continue' }
    if result == 'ok' then chosen = properties.choice end
  end)
  return chosen
end

function SDKAdapter.chooseFile(title)
  local chosen = LrDialogs.runOpenPanel {
    title = title,
    canChooseFiles = true,
    canChooseDirectories = false,
    allowsMultipleSelection = false,
    fileTypes = { 'json' },
  }
  return chosen and chosen[1]
end

-- The catalogue and its photos.

function SDKAdapter.catalogue()
  local path = LrApplication.activeCatalog():getPath()
  return { path = path, name = LrPathUtils.removeExtension(LrPathUtils.leafName(path)) }
end

function SDKAdapter.findPhoto(path)
  return LrApplication.activeCatalog():findPhotoByPath(path)
end

-- 0 to 5; no rating is 0.
function SDKAdapter.rating(photo)
  return photo:getRawMetadata('rating') or 0
end

-- Only inside withWriteAccess.
function SDKAdapter.setRating(photo, stars)
  if stars == 0 then stars = nil end
  photo:setRawMetadata('rating', stars)
end

-- Runs body as one catalogue change (one step of Lightroom's undo).
function SDKAdapter.withWriteAccess(action, body)
  local status = LrApplication.activeCatalog():withWriteAccessDo(action, body, { timeout = 60 })
  if status ~= 'executed' then error('Lightroom did not allow the catalogue change (' .. tostring(status) .. ').', 0) end
end

-- Preferences, dates, files.

function SDKAdapter.preference(key)
  return LrPrefs.prefsForPlugin()[key]
end

function SDKAdapter.setPreference(key, value)
  LrPrefs.prefsForPlugin()[key] = value
end

-- Seconds since 2001-01-01 00:00:00 UTC.
function SDKAdapter.now()
  return LrDate.currentTime()
end

function SDKAdapter.formatDate(seconds)
  return LrDate.timeToUserFormat(seconds, '%Y-%m-%d %H:%M')
end

function SDKAdapter.applicationSupport()
  return LrPathUtils.getStandardFilePath('appData')
end

function SDKAdapter.childPath(folder, name)
  return LrPathUtils.child(folder, name)
end

function SDKAdapter.exists(path)
  return LrFileUtils.exists(path) ~= false
end

function SDKAdapter.isFile(path)
  return LrFileUtils.exists(path) == 'file'
end

function SDKAdapter.isFolder(path)
  return LrFileUtils.exists(path) == 'directory'
end

function SDKAdapter.fileSize(path)
  local attributes = LrFileUtils.fileAttributes(path)
  return attributes and attributes.fileSize
end

function SDKAdapter.listNames(folder)
  local names = {}
  for path in LrFileUtils.directoryEntries(folder) do names[#names + 1] = LrPathUtils.leafName(path) end
  return names
end

function SDKAdapter.makeFolder(folder)
  LrFileUtils.createAllDirectories(folder)
end

function SDKAdapter.move(from, to)
  return LrFileUtils.move(from, to)
end

return SDKAdapter
