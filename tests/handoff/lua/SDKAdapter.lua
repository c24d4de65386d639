--[[
A stand-in for the plug-in's SDKAdapter, for running the plug-in under a
plain lua5.1: a catalogue of photos held in memory, dialogs answered from a
script, preferences in a table, and files through the shell's tools. The
whole of it is loaded from, and saved back to, one JSON state file that the
test writes and reads:

  support       the folder standing in for Application Support
  catalogue     { path, photos = [{ path, rating, flag, label, keywords }] }
  preferences   the plug-in's preferences
  answers       what confirm dialogs answer, in turn ('ok', 'cancel', 'other')
  choices       what choose dialogs answer, in turn (an index, or 0 to cancel)
  openFile      the file the open panel answers with
  now           the time, seconds since 2001-01-01 UTC
  shown         every dialog shown, appended here
]]

local JSON = require 'JSON'

local SDKAdapter = {}

local state
local writing = false

local function quoted(path)
  return "'" .. string.gsub(path, "'", "'\\''") .. "'"
end

local function test(flag, path)
  local status = os.execute('test ' .. flag .. ' ' .. quoted(path))
  return status == 0 or status == true
end

function SDKAdapter.load(path)
  local file = assert(io.open(path, 'rb'))
  local text = file:read('*a')
  file:close()
  state = assert(JSON.decode(text))
  if not JSON.isArray(state.shown) then state.shown = JSON.array() end
  if type(state.preferences) ~= 'table' then state.preferences = {} end
  if not JSON.isArray(state.answers) then state.answers = JSON.array() end
  if not JSON.isArray(state.choices) then state.choices = JSON.array() end
end

function SDKAdapter.save(path)
  local file = assert(io.open(path, 'wb'))
  file:write(JSON.encode(state))
  file:close()
end

local function show(entry)
  state.shown[#state.shown + 1] = entry
end

function SDKAdapter.runTask(title, body)
  body()
end

function SDKAdapter.message(title, detail, style)
  show({ kind = 'message', title = title, detail = detail, style = style or 'info' })
end

function SDKAdapter.confirm(title, detail, actionVerb, cancelVerb, otherVerb)
  local answer = table.remove(state.answers, 1) or 'cancel'
  show({ kind = 'confirm', title = title, detail = detail, actionVerb = actionVerb, otherVerb = otherVerb or '',
    answer = answer })
  if answer == 'other' and not otherVerb then answer = 'cancel' end
  return answer
end

function SDKAdapter.choose(title, detail, labels)
  local choice = table.remove(state.choices, 1) or 0
  show({ kind = 'choose', title = title, detail = detail, labels = JSON.array(labels), answer = choice })
  if choice < 1 or choice > #labels then return nil end
  return choice
end

function SDKAdapter.chooseFile(title)
  show({ kind = 'open', title = title })
  return state.openFile
end

function SDKAdapter.catalogue()
  return { path = state.catalogue.path, name = string.match(state.catalogue.path, '([^/]*)%.lrcat$') }
end

function SDKAdapter.findPhoto(path)
  for _, photo in ipairs(state.catalogue.photos) do
    if photo.path == path then return photo end
  end
  return nil
end

function SDKAdapter.rating(photo)
  return photo.rating
end

function SDKAdapter.setRating(photo, stars)
  -- Lightroom refuses a change outside a write, and so does this.
  assert(writing, 'a rating was set outside withWriteAccess')
  photo.rating = stars
end

function SDKAdapter.withWriteAccess(action, body)
  assert(not writing, 'withWriteAccess inside withWriteAccess')
  writing = true
  local ok, failure = pcall(body)
  writing = false
  if not ok then error(failure, 0) end
end

function SDKAdapter.preference(key)
  return state.preferences[key]
end

function SDKAdapter.setPreference(key, value)
  state.preferences[key] = value
end

function SDKAdapter.now()
  return state.now or (os.time() - 978307200)
end

function SDKAdapter.formatDate(seconds)
  return os.date('!%Y-%m-%d %H:%M', seconds + 978307200)
end

function SDKAdapter.applicationSupport()
  return state.support
end

function SDKAdapter.childPath(folder, name)
  return folder .. '/' .. name
end

function SDKAdapter.exists(path)
  return test('-e', path) or test('-L', path)
end

function SDKAdapter.isFile(path)
  return test('-f', path)
end

function SDKAdapter.isFolder(path)
  return test('-d', path)
end

function SDKAdapter.fileSize(path)
  if not test('-f', path) then return nil end
  local file = io.open(path, 'rb')
  if not file then return nil end
  local size = file:seek('end')
  file:close()
  return size
end

function SDKAdapter.listNames(folder)
  local names = {}
  local listing = assert(io.popen('ls -A ' .. quoted(folder)))
  for name in listing:lines() do names[#names + 1] = name end
  listing:close()
  return names
end

function SDKAdapter.makeFolder(folder)
  os.execute('mkdir -p ' .. quoted(folder))
end

function SDKAdapter.move(from, to)
  return os.rename(from, to)
end

return SDKAdapter
