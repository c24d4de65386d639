--[[
Runs one menu command of the plug-in under lua5.1 against the stand-in SDK:

  lua5.1 RunCommand.lua <plug-in folder> <stand-in folder> <Get|Import> <state file>

The state file is read before the command and written back after it.
]]

local pluginFolder, standInFolder, command, statePath = ...
assert(pluginFolder and standInFolder and command and statePath, 'usage: RunCommand.lua plugin standin command state')
package.path = standInFolder .. '/?.lua;' .. pluginFolder .. '/?.lua'

local SDKAdapter = require 'SDKAdapter'
SDKAdapter.load(statePath)
dofile(pluginFolder .. '/' .. command .. '.lua')
SDKAdapter.save(statePath)
