--[[
The ratings transfer document Quillmere writes (transfer.json of a channel,
or an exported ratings file): decoding and every check made before a single
star is touched. A document with any doubtful part is refused whole.
]]

local JSON = require 'JSON'

local Transfer = {}

Transfer.format = 'com.quillmere.ratings'
Transfer.version = 1
Transfer.entryLimit = 20000
Transfer.pathByteLimit = 4096

Transfer.refusal = 'This Quillmere transfer is damaged or was not written by Quillmere. No ratings were changed.'

local function hasControl(text)
  return string.find(text, '[%z\1-\31\127]') ~= nil
end

local function isHex(text, length, lowerOnly)
  if type(text) ~= 'string' or #text ~= length then return false end
  return string.find(text, lowerOnly and '^[0-9a-f]+$' or '^[0-9a-fA-F]+$') ~= nil
end

-- A path below the shoot's folder that cannot climb out of it or hide.
function Transfer.isSafeRelativePath(path)
  if type(path) ~= 'string' or path == '' or #path > Transfer.pathByteLimit then return false end
  if string.sub(path, 1, 1) == '/' or string.find(path, '[\\:]') or hasControl(path) then return false end
  for piece in string.gmatch(path .. '/', '([^/]*)/') do
    if piece == '' or piece == '.' or piece == '..' then return false end
  end
  return true
end

local function checkEntry(entry)
  if type(entry) ~= 'table' or JSON.isArray(entry) then return 'an entry is not an object' end
  if not JSON.isInteger(entry.fileSize) or entry.fileSize < 1 then return 'bad fileSize' end
  if not isHex(entry.fingerprint, 32, false) then return 'bad fingerprint' end
  if not isHex(entry.imageID, 64, true) then return 'bad imageID' end
  if type(entry.modifiedAt) ~= 'number' then return 'bad modifiedAt' end
  if not JSON.isInteger(entry.rating) or entry.rating < 0 or entry.rating > 5 then return 'bad rating' end
  if not Transfer.isSafeRelativePath(entry.relativePath) then return 'unsafe relativePath' end
  return nil
end

-- The document if it is whole and Quillmere's; nil and why otherwise.
function Transfer.validate(document)
  if type(document) ~= 'table' or JSON.isArray(document) then return nil, 'not an object' end
  if document.format ~= Transfer.format then return nil, 'another format' end
  if document.version ~= Transfer.version then return nil, 'another version' end
  if type(document.createdAt) ~= 'number' then return nil, 'bad createdAt' end
  if type(document.exportID) ~= 'string' or document.exportID == '' or hasControl(document.exportID) then
    return nil, 'bad exportID'
  end
  if type(document.projectID) ~= 'string' or document.projectID == '' then return nil, 'bad projectID' end
  local root = document.rootPath
  if type(root) ~= 'string' or string.sub(root, 1, 1) ~= '/' or not Transfer.isSafeRelativePath(string.sub(root, 2)) then
    return nil, 'bad rootPath'
  end
  if type(document.includesReviewedZeroStars) ~= 'boolean' then return nil, 'bad includesReviewedZeroStars' end
  local entries = document.entries
  if not JSON.isArray(entries) or #entries < 1 or #entries > Transfer.entryLimit then return nil, 'bad entries' end
  local seen = {}
  for _, entry in ipairs(entries) do
    local problem = checkEntry(entry)
    if problem then return nil, problem end
    if seen[entry.relativePath] then return nil, 'a photo is listed twice' end
    seen[entry.relativePath] = true
  end
  return document
end

-- Decodes and checks the bytes of a transfer.
function Transfer.decode(bytes)
  local document, why = JSON.decode(bytes)
  if document == nil then return nil, why end
  return Transfer.validate(document)
end

-- Where the photo of an entry lies.
function Transfer.photoPath(document, entry)
  return document.rootPath .. '/' .. entry.relativePath
end

return Transfer
